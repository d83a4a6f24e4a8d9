/*
 * Builds, writes, parses and verifies signatures over HTTP requests, carried as a "Signature
 * keyId=...,signature=..." header value. Both sides work on a signing string with one line per
 * covered header: make_signing_string produces it from a request, or the caller hands in a
 * finished text, which is parsed to learn the headers and times it covers. build() signs that
 * string and returns the HttpSignature; verify() tests algorithm and times first, then obtains the
 * string again and checks the signature last. Both calls use up the key and the signing string
 * source they were given, so these must be set again before another call.
 */
#include "pki/http/http_signature.h"

#include <map>
#include <span>

#include "pki/http/http_date.h"
#include "pki/x509/algorithm_identifier.h"
#include "pki/x509/base64.h"
#include "pki/x509/keys.h"
#include "pki/x509/oids.h"

namespace pki::http {
namespace {

// Parentheses cannot occur in an HTTP field name, so these three cannot collide with a real
// header.
constexpr std::string_view kRequestTarget = "(request-target)";
constexpr std::string_view kCreated = "(created)";
constexpr std::string_view kExpires = "(expires)";

// One table serves both directions, so the name written for an algorithm is the name accepted for
// it.
struct AlgorithmName {
    x509::SignatureAlgorithm algorithm;
    std::string_view header_name;
};
// names_of falls back on index 2, so a row added in front of that one changes the fallback.
constexpr AlgorithmName kAlgorithms[] = {
    {x509::SignatureAlgorithm::RsaSha1, "rsa-sha1"},     {x509::SignatureAlgorithm::RsaSha224, "rsa-sha224"},
    {x509::SignatureAlgorithm::RsaSha256, "rsa-sha256"}, {x509::SignatureAlgorithm::RsaSha384, "rsa-sha384"},
    {x509::SignatureAlgorithm::RsaSha512, "rsa-sha512"},
};

const AlgorithmName& names_of(x509::SignatureAlgorithm algorithm)
{
    for (const AlgorithmName& names : kAlgorithms)
        if (names.algorithm == algorithm)
            return names;
    return kAlgorithms[2]; // not reached: the enumeration has the five values above
}

// Tested by hand so that the process's locale has no influence.
bool is_white_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The result is a view into the caller's characters and lives no longer than they do.
std::string_view trim(std::string_view text)
{
    while (!text.empty() && is_white_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_white_space(text.back()))
        text.remove_suffix(1);
    return text;
}

// An unsigned 64-bit decimal: digits only, at least one, no overflow.
std::optional<uint64_t> read_u64(std::string_view text)
{
    if (text.empty())
        return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tested before multiplying, since the product could already wrap. With value
        // 1844674407370955161 the digit 5 still passes and gives 2^64 - 1; for the digit 6 the
        // limit drops to 1844674407370955160 and the number is refused.
        if (value > (UINT64_MAX - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::string invalid_number_text(std::string_view text)
{
    return text.empty() ? "cannot parse integer from empty string" : "invalid digit found in string";
}

// The signing string of `headers` over a request; `date` receives the value of the first "date" header.
Result<std::string, HttpSignatureError> make_signing_string(const std::vector<HttpSignatureHeader>& headers,
                                                            std::optional<uint64_t> created,
                                                            std::optional<uint64_t> expires,
                                                            const HttpRequestView& request,
                                                            std::optional<std::string>* date)
{
    // Lines follow the order of headers, with '\n' between them and none after the last. Signer
    // and verifier must arrive at identical bytes, so a change to order, spacing or line ends here
    // invalidates signatures already made.
    std::string out;
    for (size_t i = 0; i < headers.size(); ++i) {
        if (i > 0)
            out += '\n';
        const HttpSignatureHeader& header = headers[i];
        switch (header.kind) {
        case HttpSignatureHeader::Kind::HeaderName: {
            Result<std::string, HttpRequestError> value = request.header_concatenated_values(header.name);
            if (!value)
                return Err{HttpSignatureError{HttpSignatureError::SigningStringGeneration{std::move(value).error()}}};
            // The verifier passes date so that check_fresh judges the very text that went into the
            // signing string; other callers pass null. The comparison relies on header names being
            // stored in lower case.
            if (date && !*date && header.name == "date")
                *date = *value;
            out += header.name;
            // An empty value leaves no trailing space: "x-note:" for an empty header, "x-note: a"
            // for the value "a".
            out += value->empty() ? ":" : ": ";
            out += *value;
            break;
        }
        case HttpSignatureHeader::Kind::RequestTarget: {
            Result<std::string, HttpRequestError> method = request.lower_method();
            if (!method)
                return Err{HttpSignatureError{HttpSignatureError::SigningStringGeneration{std::move(method).error()}}};
            Result<std::string, HttpRequestError> target = request.target();
            if (!target)
                return Err{HttpSignatureError{HttpSignatureError::SigningStringGeneration{std::move(target).error()}}};
            // This line carries no name in front, as in "get /foo".
            // read_pre_generated_signing_string depends on that form: it looks for the request
            // line among the lines without a colon.
            out += *method;
            out += ' ';
            out += *target;
            break;
        }
        case HttpSignatureHeader::Kind::Created:
            // A covered time without a value is an error, not an empty line. With a value the line
            // reads "(created): 1402170695".
            if (!created)
                return Err{HttpSignatureError{HttpSignatureError::MissingParameter{"created"}}};
            out += kCreated;
            out += ": " + std::to_string(*created);
            break;
        case HttpSignatureHeader::Kind::Expires:
            if (!expires)
                return Err{HttpSignatureError{HttpSignatureError::MissingParameter{"expires"}}};
            out += kExpires;
            out += ": " + std::to_string(*expires);
            break;
        }
    }
    return out;
}

// The public key's algorithm is rsaEncryption or the signature algorithm's own OID.
bool key_suits_algorithm(const x509::SubjectPublicKeyInfo& key, x509::SignatureAlgorithm algorithm)
{
    // rsaEncryption names the kind of key without fixing a digest, so it goes with each RSA
    // algorithm in the table. A key marked with a signature algorithm's OID goes with that
    // algorithm alone.
    const std::string oid = key.algorithm.algorithm.to_dotted_string();
    return oid == oids::rsa_encryption().to_dotted_string() ||
           oid == x509::signature_algorithm::to_algorithm_identifier(algorithm).algorithm.to_dotted_string();
}

// Borrows the characters without copying, so the text must outlive the use of the span.
std::span<const uint8_t> bytes_of(std::string_view text)
{
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// |a - b| <= window, without overflow.
bool within(uint64_t a, uint64_t b, uint64_t window)
{
    // The smaller is taken from the larger because the type is unsigned: for 5 and 8 this gives 3,
    // while 5 - 8 would wrap to almost 2^64 and fall outside a small window.
    return (a > b ? a - b : b - a) <= window;
}

} // namespace

// ---- headers and errors ----

HttpSignatureHeader HttpSignatureHeader::header_name(std::string_view name)
{
    // HTTP field names ignore case, but the signing string does not. Storing "Date" as "date"
    // fixes the spelling that gets signed and lets other code compare names directly. Bytes
    // outside A to Z stay as they are.
    std::string lower(name);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return {Kind::HeaderName, std::move(lower)};
}

// Gives the spelling used in the headers parameter, which from_header_value maps back to the same
// kind. For a HeaderName the view points into this object, so it must not outlive it.
std::string_view HttpSignatureHeader::text() const
{
    switch (kind) {
    case Kind::HeaderName: return name;
    case Kind::RequestTarget: return kRequestTarget;
    case Kind::Created: return kCreated;
    case Kind::Expires: return kExpires;
    }
    return name;
}

std::string HttpRequestError::to_string() const
{
    if (const auto* e = std::get_if<HeaderValueNotText>(&value))
        return "couldn't convert http header value to string for header key " + e->header_name;
    // std::get throws when the variant holds something else, so another alternative would need its
    // own branch above.
    return "unexpected error: " + std::get<Other>(value).text;
}

std::string HttpSignatureError::to_string() const
{
    // std::visit needs an overload for each alternative of the variant, so a new error kind
    // without a text here fails to compile.
    struct Texts {
        std::string operator()(const BadBase64& e) const { return "couldn't decode base64: " + e.decoder_error; }
        std::string operator()(const NotYetValid& e) const
        {
            return "signature is not yet valid (created: " + std::to_string(e.created) +
                   ", now: " + std::to_string(e.now) + ")";
        }
        std::string operator()(const Expired& e) const
        {
            return "certificate expired (not after: " + std::to_string(e.not_after) +
                   ", now: " + std::to_string(e.now) + ")";
        }
        std::string operator()(const SignatureFailed& e) const { return "signature error: " + e.error.text(); }
        std::string operator()(const SigningStringGeneration& e) const
        {
            return "couldn't generate signing string: " + e.error.to_string();
        }
        std::string operator()(const InvalidSigningStringLine& e) const
        {
            return "signing string invalid for line `" + e.line + "`";
        }
        std::string operator()(const MissingBuilderArgument& e) const
        {
            return "missing required builder argument `" + std::string(e.name) + "`";
        }
        std::string operator()(const EmptyHeaders&) const { return "builder requires a non empty `headers` parameter"; }
        std::string operator()(const HeadersWithPreGeneratedString&) const
        {
            return "`headers` parameter shouldn't be provided when using builder with a pre-generated signing string";
        }
        std::string operator()(const MissingParameter& e) const
        {
            return "required parameter is missing from http signature string: " + std::string(e.name);
        }
        std::string operator()(const InvalidParameter& e) const { return "invalid parameter: " + std::string(e.name); }
        std::string operator()(const IncompatibleAlgorithm& e) const
        {
            return "incompatible 'algorithm' parameter: " +
                   std::string(x509::signature_algorithm::debug_text(e.algorithm));
        }
        std::string operator()(const FreshnessNotCovered&) const
        {
            return "signature covers neither `(created)` nor `date`";
        }
        std::string operator()(const InvalidDate& e) const { return "invalid date header value: " + e.value; }
        std::string operator()(const OutsideWindow& e) const
        {
            return "signature time outside the accepted window (signed: " + std::to_string(e.signed_at) +
                   ", now: " + std::to_string(e.now) + ", window: " + std::to_string(e.window) + " s)";
        }
    };
    return std::visit(Texts{}, value);
}

std::string_view algorithm_header_name(x509::SignatureAlgorithm algorithm)
{
    return names_of(algorithm).header_name;
}

std::optional<x509::SignatureAlgorithm> algorithm_from_header_name(std::string_view name)
{
    // The match is exact, case included. from_header_value does not treat an unknown name as an
    // error but leaves the algorithm unset.
    for (const AlgorithmName& names : kAlgorithms)
        if (names.header_name == name)
            return names.algorithm;
    return std::nullopt;
}

// ---- the header value ----

std::string HttpSignature::to_header_value() const
{
    // Quotes are left out of the url-safe form. from_header_value strips quotes where it finds
    // them, so it reads both forms.
    const auto quoted = [this](std::string_view text) {
        return url_safe ? std::string(text) : "\"" + std::string(text) + "\"";
    };
    std::string out = "Signature keyId=" + quoted(key_id);
    // The url-safe form leaves the algorithm out even when it is set, so the receiver has to know
    // it from elsewhere.
    if (algorithm && !url_safe)
        out += ",algorithm=" + quoted(algorithm_header_name(*algorithm));
    if (created)
        out += ",created=" + std::to_string(*created);
    if (expires)
        out += ",expires=" + std::to_string(*expires);
    // Names are joined in the order of headers. That order must survive the trip, since the
    // verifier rebuilds the signing string's lines from it.
    std::string names;
    for (size_t i = 0; i < headers.size(); ++i) {
        if (i > 0)
            names += ' ';
        names += headers[i].text();
    }
    out += ",headers=" + quoted(names);
    out += ",signature=" + quoted(signature);
    return out;
}

Result<HttpSignature, HttpSignatureError> HttpSignature::from_header_value(std::string_view value)
{
    constexpr std::string_view kScheme = "Signature";
    // Removes the scheme word, also when it is repeated; a value without it is read as it stands.
    // The space that follows the word goes later, when the parameter name is trimmed.
    while (value.substr(0, kScheme.size()) == kScheme)
        value.remove_prefix(kScheme.size());

    static constexpr std::string_view kNames[] = {"keyId", "algorithm", "created", "expires", "headers", "signature"};
    // Keys view the literals in kNames and values view the caller's text, so nothing is copied
    // until the fields of the result are filled.
    std::map<std::string_view, std::string_view> parameters;
    while (true) {
        const size_t comma = value.find(',');
        const std::string_view part = value.substr(0, comma);
        // The first '=' separates name and value, so base64 padding stays with the value:
        // signature="YQ==" splits into signature and "YQ==" with its quotes, which are stripped
        // next. A part without '=' is skipped.
        const size_t equals = part.find('=');
        if (equals != std::string_view::npos) {
            const std::string_view name = trim(part.substr(0, equals));
            std::string_view text = trim(part.substr(equals + 1));
            while (!text.empty() && text.front() == '"')
                text.remove_prefix(1);
            while (!text.empty() && text.back() == '"')
                text.remove_suffix(1);
            // Unknown names are ignored. When a known name occurs twice, the later value replaces
            // the earlier one.
            for (std::string_view known : kNames)
                if (name == known)
                    parameters[known] = trim(text);
        }
        if (comma == std::string_view::npos)
            break;
        value.remove_prefix(comma + 1);
    }
    // Keeps an absent parameter apart from an empty one: without created the field stays unset,
    // while an empty created is an InvalidParameter below.
    const auto parameter = [&parameters](std::string_view name) -> std::optional<std::string_view> {
        const auto it = parameters.find(name);
        return it == parameters.end() ? std::nullopt : std::optional<std::string_view>(it->second);
    };

    HttpSignature signature;
    // Without this parameter the list stays empty, and verify() then takes (created) as the one
    // covered header.
    if (std::optional<std::string_view> names = parameter("headers")) {
        std::string_view rest = *names;
        while (true) {
            const size_t space = rest.find(' ');
            const std::string_view name = rest.substr(0, space);
            // The three parenthesised names must match exactly; other names become ordinary
            // headers and are lower-cased.
            if (name == kCreated)
                signature.headers.push_back(HttpSignatureHeader::created());
            else if (name == kExpires)
                signature.headers.push_back(HttpSignatureHeader::expires());
            else if (name == kRequestTarget)
                signature.headers.push_back(HttpSignatureHeader::request_target());
            else
                signature.headers.push_back(HttpSignatureHeader::header_name(name));
            if (space == std::string_view::npos)
                break;
            rest.remove_prefix(space + 1);
        }
    }
    for (std::string_view name : {std::string_view("created"), std::string_view("expires")}) {
        // The quotes are gone by now, so created=1402170695 and created="1402170695" read the
        // same. Signs, fractions and numbers beyond 64 bits are errors.
        if (std::optional<std::string_view> text = parameter(name)) {
            const std::optional<uint64_t> seconds = read_u64(*text);
            if (!seconds)
                return Err{HttpSignatureError{HttpSignatureError::InvalidParameter{name, invalid_number_text(*text)}}};
            (name == "created" ? signature.created : signature.expires) = seconds;
        }
    }
    if (std::optional<std::string_view> name = parameter("algorithm"))
        signature.algorithm = algorithm_from_header_name(*name);
    const std::optional<std::string_view> text = parameter("signature");
    if (!text)
        return Err{HttpSignatureError{HttpSignatureError::MissingParameter{"signature"}}};
    signature.signature = std::string(*text);
    // Only the standard alphabet has "+", "/" and the "=" padding; a text without any of them reads the same in
    // both alphabets.
    signature.url_safe = text->find_first_of("+/=") == std::string_view::npos;
    // Tested after signature, so a value lacking both is reported as missing signature.
    const std::optional<std::string_view> key_id = parameter("keyId");
    if (!key_id)
        return Err{HttpSignatureError{HttpSignatureError::MissingParameter{"keyId"}}};
    signature.key_id = std::string(*key_id);
    return signature;
}

// ---- signing strings ----

Result<std::string, HttpSignatureError> signing_string_from_headers(const std::vector<HttpSignatureHeader>& headers,
                                                                    std::optional<uint64_t> created,
                                                                    std::optional<uint64_t> expires,
                                                                    const HttpRequestView& request)
{
    // No freshness test follows here, so the date is not asked for.
    return make_signing_string(headers, created, expires, request, nullptr);
}

Result<PreGeneratedContent, HttpSignatureError> read_pre_generated_signing_string(std::string_view signing_string)
{
    // Reads back which headers a finished signing string covers, in their order, and the times it
    // states; other header values are dropped. An empty string gives empty content and no error.
    PreGeneratedContent content;
    std::string_view rest = signing_string;
    while (!rest.empty()) {
        const size_t newline = rest.find('\n');
        std::string_view line = rest.substr(0, newline);
        // A newline at the very end leaves rest empty and adds no line. An empty line in the
        // middle does reach the tests below and is refused.
        rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
        // Lines ending in CR LF are understood too. The '\r' is dropped for this reading alone:
        // build() and verify() use the text with its bytes unchanged.
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        const auto invalid_line = [line] {
            return Err{HttpSignatureError{HttpSignatureError::InvalidSigningStringLine{std::string(line)}}};
        };

        const size_t colon = line.find(':');
        // A line without a colon has to be the request line, recognised by one of these lower-case
        // methods at its start, as in "get /foo"; otherwise the whole string is refused.
        if (colon == std::string_view::npos) {
            const bool request_line = line.starts_with("get") || line.starts_with("post") ||
                                      line.starts_with("put") || line.starts_with("delete");
            if (!request_line)
                return invalid_line();
            content.headers.push_back(HttpSignatureHeader::request_target());
            continue;
        }
        const std::string_view name = line.substr(0, colon);
        const std::string_view after = line.substr(colon + 1);
        const std::string_view value = after.substr(0, after.find(':'));
        if (name == kCreated || name == kExpires) {
            // The space after the colon is trimmed first because read_u64 takes digits alone: "
            // 1402170695" becomes 1402170695.
            const std::optional<uint64_t> seconds = read_u64(trim(value));
            if (!seconds)
                return invalid_line();
            if (name == kCreated) {
                content.headers.push_back(HttpSignatureHeader::created());
                content.created = seconds;
            } else {
                content.headers.push_back(HttpSignatureHeader::expires());
                content.expires = seconds;
            }
            continue;
        }
        content.headers.push_back(HttpSignatureHeader::header_name(name));
        // Uses after instead of value because a date has colons of its own: value would end at
        // "Sun, 06 Nov 1994 08". The stored name is compared since it is already lower-case, so a
        // "Date:" line counts as well. The first date line wins, as in make_signing_string.
        if (!content.date && content.headers.back().name == "date")
            content.date = std::string(trim(after));
    }
    return content;
}

// ---- the builder ----

HttpSignatureBuilder& HttpSignatureBuilder::key_id(std::string key_id)
{
    key_id_ = std::move(key_id);
    return *this;
}

HttpSignatureBuilder& HttpSignatureBuilder::signature_method(const x509::PrivateKey& key,
                                                             x509::SignatureAlgorithm algorithm)
{
    // Keeps the key's address, so the key must stay alive until build() has run.
    signature_method_ = Method{&key, algorithm};
    return *this;
}

HttpSignatureBuilder& HttpSignatureBuilder::created(uint64_t seconds)
{
    // Sets the time and also adds (created) to the covered headers at this point. The order of the
    // calls to created, expires, request_target and header is therefore the order of the signed
    // lines.
    created_ = seconds;
    headers_.push_back(HttpSignatureHeader::created());
    return *this;
}

HttpSignatureBuilder& HttpSignatureBuilder::expires(uint64_t seconds)
{
    expires_ = seconds;
    headers_.push_back(HttpSignatureHeader::expires());
    return *this;
}

HttpSignatureBuilder& HttpSignatureBuilder::request_target()
{
    headers_.push_back(HttpSignatureHeader::request_target());
    return *this;
}

HttpSignatureBuilder& HttpSignatureBuilder::header(std::string_view name)
{
    headers_.push_back(HttpSignatureHeader::header_name(name));
    return *this;
}

HttpSignatureBuilder& HttpSignatureBuilder::pre_generated_signing_string(std::string_view signing_string)
{
    // Shares one slot with request(), so whichever is called later decides where the signing
    // string comes from.
    signing_string_generation_ = PreGenerated{signing_string};
    return *this;
}

HttpSignatureBuilder& HttpSignatureBuilder::request(const HttpRequestView& request)
{
    // Keeps the request's address: it must stay alive, with its headers and target as they are to
    // be signed, until build() has run.
    signing_string_generation_ = FromRequest{&request};
    return *this;
}

HttpSignatureBuilder& HttpSignatureBuilder::url_safe(bool url_safe)
{
    // Selects both the base64 alphabet of the signature and, through the result, the unquoted
    // header form. Unlike the other settings it survives build().
    url_safe_ = url_safe;
    return *this;
}

Result<HttpSignature, HttpSignatureError> HttpSignatureBuilder::build()
{
    using E = HttpSignatureError;
    // Settings are emptied as they are read, even when a later step fails. A missing one ends the
    // call at once and leaves those not yet read in place, so after an error the builder may be
    // partly filled.
    const std::optional<Method> method = std::exchange(signature_method_, std::nullopt);
    if (!method)
        return Err{E{E::MissingBuilderArgument{"signature_method"}}};
    std::optional<std::string> key_id = std::exchange(key_id_, std::nullopt);
    if (!key_id)
        return Err{E{E::MissingBuilderArgument{"key_id"}}};
    const std::optional<SigningStringGeneration> generation = std::exchange(signing_string_generation_, std::nullopt);
    if (!generation)
        return Err{E{E::MissingBuilderArgument{"signing_string_generation"}}};
    std::optional<uint64_t> created = std::exchange(created_, std::nullopt);
    std::optional<uint64_t> expires = std::exchange(expires_, std::nullopt);
    std::vector<HttpSignatureHeader> headers = std::exchange(headers_, {});

    std::string signing_string;
    if (const auto* from_request = std::get_if<FromRequest>(&*generation)) {
        // A request alone does not say what to sign, so at least one header must have been chosen.
        if (headers.empty())
            return Err{E{E::EmptyHeaders{}}};
        Result<std::string, E> made = make_signing_string(headers, created, expires, *from_request->request, nullptr);
        if (!made)
            return Err{std::move(made).error()};
        signing_string = std::move(made).value();
    } else {
        // The covered headers come from the text here, and a second list could contradict it.
        // created() and expires() add to that list, so calling either of them also ends in this
        // error.
        if (!headers.empty())
            return Err{E{E::HeadersWithPreGeneratedString{}}};
        const std::string_view text = std::get<PreGenerated>(*generation).signing_string;
        Result<PreGeneratedContent, E> content = read_pre_generated_signing_string(text);
        if (!content)
            return Err{std::move(content).error()};
        // The headers and times announced in the result are taken from the text, so that they
        // describe what is signed.
        headers = std::move(content->headers);
        created = content->created;
        expires = content->expires;
        signing_string = std::string(text);
    }

    Result<std::vector<uint8_t>, x509::SignatureOpError> signed_bytes =
        x509::signature_algorithm::sign(method->algorithm, bytes_of(signing_string), *method->key);
    if (!signed_bytes)
        return Err{E{E::SignatureFailed{std::move(signed_bytes).error()}}};

    HttpSignature signature;
    signature.key_id = std::move(*key_id);
    signature.headers = std::move(headers);
    signature.created = created;
    signature.expires = expires;
    // Must agree with url_safe in the result, which to_header_value uses to choose the form and
    // verify() to choose the decoder.
    signature.signature = url_safe_ ? x509::base64url_encode(*signed_bytes) : x509::base64_encode(*signed_bytes);
    signature.algorithm = method->algorithm;
    signature.url_safe = url_safe_;
    return signature;
}

// ---- the verifier ----

HttpSignatureVerifier& HttpSignatureVerifier::now(uint64_t seconds)
{
    // The caller supplies the time, in seconds since the Unix epoch; no clock is read here. It
    // becomes mandatory once the signature has created or expires, or a freshness window is set.
    now_ = seconds;
    return *this;
}

HttpSignatureVerifier& HttpSignatureVerifier::leeway(uint64_t seconds)
{
    // Tolerance for clocks that disagree, applied to expires and created in verify(). The window
    // of require_fresh is separate and is not widened by it.
    leeway_ = seconds;
    return *this;
}

HttpSignatureVerifier& HttpSignatureVerifier::signature_method(const x509::SubjectPublicKeyInfo& key,
                                                               x509::SignatureAlgorithm algorithm)
{
    // Keeps the key's address, so the key must stay alive until verify() has run.
    signature_method_ = Method{&key, algorithm};
    return *this;
}

HttpSignatureVerifier& HttpSignatureVerifier::signing_string_generation(SigningStringGeneration generation)
{
    // Takes either source ready-made. The two setters below fill the same slot, and the last call
    // wins.
    signing_string_generation_ = generation;
    return *this;
}

HttpSignatureVerifier& HttpSignatureVerifier::pre_generated_signing_string(std::string_view signing_string)
{
    signing_string_generation_ = PreGenerated{signing_string};
    return *this;
}

HttpSignatureVerifier& HttpSignatureVerifier::request(const HttpRequestView& request)
{
    signing_string_generation_ = FromRequest{&request};
    return *this;
}

HttpSignatureVerifier& HttpSignatureVerifier::require_fresh(uint64_t window_seconds)
{
    // Adds check_fresh to verify() and makes now() mandatory. The window stays set after verify(),
    // as do now and leeway.
    fresh_window_ = window_seconds;
    return *this;
}

// Requires now_ and fresh_window_ to be set, which verify() ensures before calling. covered must
// be the list belonging to the signing string, because a time that is not part of that string is
// not bound by the signature.
Result<void, HttpSignatureError> HttpSignatureVerifier::check_fresh(const std::vector<HttpSignatureHeader>& covered,
                                                                    std::optional<uint64_t> created,
                                                                    const std::optional<std::string>& date) const
{
    using E = HttpSignatureError;
    bool covers_created = false, covers_date = false;
    for (const HttpSignatureHeader& header : covered) {
        covers_created = covers_created || header.kind == HttpSignatureHeader::Kind::Created;
        covers_date = covers_date || (header.kind == HttpSignatureHeader::Kind::HeaderName && header.name == "date");
    }
    if (!covers_created && !covers_date)
        return Err{E{E::FreshnessNotCovered{}}};
    // When both created and date are covered, both must lie in the window; one recent time does
    // not make up for an old one. The distance counts in both directions: with now 1000 and a
    // window of 300, the times 700 to 1300 pass.
    if (covers_created) {
        if (!created)
            return Err{E{E::MissingParameter{"created"}}};
        if (!within(*created, *now_, *fresh_window_))
            return Err{E{E::OutsideWindow{*created, *now_, *fresh_window_}}};
    }
    if (covers_date) {
        const std::optional<int64_t> seconds = date ? parse_imf_fixdate(*date) : std::nullopt;
        // Times before 1970 are refused because the cast below would turn a negative number into a
        // huge one. A date that is absent or not an IMF-fixdate ends here as well.
        if (!seconds || *seconds < 0)
            return Err{E{E::InvalidDate{date.value_or("")}}};
        if (!within(static_cast<uint64_t>(*seconds), *now_, *fresh_window_))
            return Err{E{E::OutsideWindow{static_cast<uint64_t>(*seconds), *now_, *fresh_window_}}};
    }
    return {};
}

// Returns the first failure in a fixed order: key and algorithm, signing string source, expiry,
// creation time, freshness, base64 and finally the signature. An empty result means that the
// signature matched and the time tests that apply have passed.
Result<void, HttpSignatureError> HttpSignatureVerifier::verify()
{
    using E = HttpSignatureError;
    const std::optional<Method> method = std::exchange(signature_method_, std::nullopt);
    if (!method)
        return Err{E{E::MissingBuilderArgument{"signature_method"}}};
    if (signature_.algorithm) {
        // The parameter can only confirm the caller's choice. The signature is checked with
        // method->algorithm below, whatever the header says.
        if (*signature_.algorithm != method->algorithm ||
            !key_suits_algorithm(*method->key, method->algorithm))
            return Err{E{E::IncompatibleAlgorithm{*signature_.algorithm}}};
    }
    const std::optional<SigningStringGeneration> generation = std::exchange(signing_string_generation_, std::nullopt);
    if (!generation)
        return Err{E{E::MissingBuilderArgument{"signing_string_generation"}}};
    // Compared without overflow: expires < now - leeway, and now + leeway < created.
    if (signature_.expires) {
        if (!now_)
            return Err{E{E::MissingBuilderArgument{"now"}}};
        // With now 1000 and leeway 60, expires 940 still passes and 939 is Expired. When now is
        // not above the leeway, the limit would be zero or less and nothing can have expired.
        if (*now_ > leeway_ && *signature_.expires < *now_ - leeway_)
            return Err{E{E::Expired{*signature_.expires, *now_}}};
    }
    if (signature_.created) {
        if (!now_)
            return Err{E{E::MissingBuilderArgument{"now"}}};
        // With now 1000 and leeway 60, created 1060 still passes and 1061 is NotYetValid. A
        // created no larger than the leeway passes without the subtraction, which would wrap.
        if (*signature_.created > leeway_ && *now_ < *signature_.created - leeway_)
            return Err{E{E::NotYetValid{*signature_.created, *now_}}};
    }
    // check_fresh reads now_ without testing it, and the tests above demand it only for signatures
    // that carry a time.
    if (fresh_window_ && !now_)
        return Err{E{E::MissingBuilderArgument{"now"}}};

    std::string signing_string;
    if (const auto* from_request = std::get_if<FromRequest>(&*generation)) {
        // A copy, so that the default can be added without changing signature_. If the signature
        // has no created either, make_signing_string reports it as a missing parameter.
        std::vector<HttpSignatureHeader> headers = signature_.headers;
        if (headers.empty())
            headers.push_back(HttpSignatureHeader::created());
        std::optional<std::string> date;
        Result<std::string, E> made =
            make_signing_string(headers, signature_.created, signature_.expires, *from_request->request, &date);
        if (!made)
            return Err{std::move(made).error()};
        signing_string = std::move(made).value();
        if (fresh_window_) {
            // Uses the same list and date text that produced the signing string, so the times
            // judged are those the signature check below covers.
            if (Result<void, E> fresh = check_fresh(headers, signature_.created, date); !fresh)
                return fresh;
        }
    } else {
        signing_string = std::string(std::get<PreGenerated>(*generation).signing_string);
        if (fresh_window_) {
            // The text is parsed just for the freshness test. Its own created and date are judged,
            // not the header's parameters, since the signature is computed over the text.
            Result<PreGeneratedContent, E> content = read_pre_generated_signing_string(signing_string);
            if (!content)
                return Err{std::move(content).error()};
            if (Result<void, E> fresh = check_fresh(content->headers, content->created, content->date); !fresh)
                return fresh;
        }
    }

    // The flag must match the alphabet the signature text was written in. from_header_value
    // derives it from the characters present, build() copies it from the builder.
    Result<std::vector<uint8_t>, std::string> signature_bytes =
        signature_.url_safe ? x509::base64url_decode(signature_.signature) : x509::base64_decode(signature_.signature);
    if (!signature_bytes)
        return Err{E{E::BadBase64{std::move(signature_bytes).error()}}};
    // Key and algorithm come from the caller's method, and the bytes are those of the signing
    // string obtained above. A mismatch and a failing operation both come back as SignatureFailed,
    // with the cause inside.
    Result<void, x509::SignatureOpError> checked = x509::signature_algorithm::verify(
        method->algorithm, *method->key, bytes_of(signing_string), *signature_bytes);
    if (!checked)
        return Err{E{E::SignatureFailed{std::move(checked).error()}}};
    return {};
}

} // namespace pki::http
