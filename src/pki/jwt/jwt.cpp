/*
 * Turns a compact token into its claims by chaining small steps that hand back a Result, so the
 * first failing step decides the error and later steps do not run. split_token cuts views out of
 * the caller's text, decode_part and read_part_json turn a view into bytes or a JSON value, and
 * read_claims weighs the time claims through check_claim. DomBuilder is the event sink behind
 * read_json and holds the parse state for a single call. The views borrow the token, so its text
 * has to stay alive until decoding ends.
 */
#include "pki/jwt/jwt.h"

#include <limits>
#include <vector>

#include "pki/x509/base64.h"
#include "pki/x509/keys.h"

namespace pki::jwt {
namespace {

using json = nlohmann::json;

constexpr size_t kMaxDepth = 128;

// Used only to list the accepted names in an error text, in this order; which name is accepted is
// decided by from_json_name, so the two have to be kept in step.
constexpr x509::SignatureAlgorithm kAlgorithms[] = {
    x509::SignatureAlgorithm::RsaSha1, x509::SignatureAlgorithm::RsaSha224, x509::SignatureAlgorithm::RsaSha256,
    x509::SignatureAlgorithm::RsaSha384, x509::SignatureAlgorithm::RsaSha512};

// Builds the value from nlohmann-json's SAX events; refuses nesting deeper than kMaxDepth and keeps the parser's
// error text instead of throwing it.
class DomBuilder {
public:
    explicit DomBuilder(json& root) : root_(root) {}

    // The scalar events all go through put, whose true tells the parser to carry on; a handler
    // that returns false stops the parse.
    bool null() { return put(nullptr); }
    bool boolean(bool value) { return put(value); }
    bool number_integer(json::number_integer_t value) { return put(value); }
    bool number_unsigned(json::number_unsigned_t value) { return put(value); }
    bool number_float(json::number_float_t value, const json::string_t&) { return put(value); }
    bool string(json::string_t& value) { return put(std::move(value)); }
    bool binary(json::binary_t& value) { return put(json::binary(std::move(value))); }
    bool start_object(std::size_t) { return open(json::object()); }
    bool start_array(std::size_t) { return open(json::array()); }
    // Runs before the value of each member, with the enclosing object on top of the stack. The
    // slot is created here and its address kept in member_, so the next place call knows where to
    // write.
    bool key(json::string_t& name)
    {
        json& slot = (*stack_.back())[name];
        slot = nullptr; // a repeated member replaces the earlier one
        member_ = &slot;
        return true;
    }
    bool end_object()
    {
        stack_.pop_back();
        return true;
    }
    bool end_array()
    {
        stack_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const json::exception& error)
    {
        // The text is copied because the exception belongs to the parser and is only lent for this
        // call.
        error_ = error.what();
        // "[json.exception.parse_error.101] parse error at ...": the bracketed id is no help to a reader.
        if (!error_.empty() && error_.front() == '[') {
            const size_t end = error_.find("] ");
            if (end != std::string::npos)
                error_.erase(0, end + 2);
        }
        // Returning false makes sax_parse return false, which read_json turns into a JsonError
        // carrying error_.
        return false;
    }

    const std::string& error() const { return error_; }

private:
    // Places a value where the next one goes and returns where it now lives.
    json* place(json&& value)
    {
        // An empty stack means this is the outermost value, which becomes the root itself, so a
        // text holding a bare number or string is accepted as well.
        if (stack_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        json& top = *stack_.back();
        // Growing an array can move its elements, yet no pointer in stack_ goes stale: only the
        // innermost open container is ever changed, and the containers inside it have been popped
        // by then.
        if (top.is_array()) {
            top.push_back(std::move(value));
            return &top.back();
        }
        *member_ = std::move(value);
        // Inside an object, key has just set member_. A nested object overwrites it, which does no
        // harm because the outer object's next value is preceded by its own key event.
        return member_;
    }
    template <typename T> bool put(T&& value)
    {
        place(json(std::forward<T>(value)));
        return true;
    }
    bool open(json&& container)
    {
        // Counts the containers still open, not those seen: with 128 open the next one is refused,
        // while any number of siblings may follow each other. The parser does not call parse_error
        // when a handler stops it, so the text is set here.
        if (stack_.size() >= kMaxDepth) {
            error_ = "recursion limit exceeded";
            return false;
        }
        // The container is placed first and its final address pushed, so its children are written
        // straight into the tree and nothing has to be copied when it closes.
        stack_.push_back(place(std::move(container)));
        return true;
    }

    json& root_;
    // The open containers from the outermost to the innermost, as pointers into the tree under
    // root_; the root must not be moved while parsing runs.
    std::vector<json*> stack_;
    json* member_ = nullptr;
    std::string error_;
};

std::string json_text(const json& value)
{
    // Writes the value on one line. The replace handler matters because dump throws on invalid
    // UTF-8 by default, and a value passed to algorithm_from_json need not come from read_json.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The member of an object, or null.
const json* member(const json& value, const char* name)
{
    // A payload that is an array, a string or a number thus counts as having no claims rather than
    // as an error.
    if (!value.is_object())
        return nullptr;
    const auto it = value.find(name);
    return it == value.end() ? nullptr : &*it;
}

std::string accepted_names()
{
    std::string out;
    for (x509::SignatureAlgorithm algorithm : kAlgorithms)
        out += (out.empty() ? "`" : ", `") + std::string(x509::signature_algorithm::json_name(algorithm)) + "`";
    return out;
}

Result<std::vector<uint8_t>, JwtError> decode_part(std::string_view part)
{
    Result<std::vector<uint8_t>, std::string> bytes = x509::base64url_decode(part);
    if (!bytes)
        return Err{JwtError::from_base64_error(std::move(bytes).error())};
    return std::move(bytes).value();
}

Result<json, JwtError> read_part_json(std::string_view part)
{
    Result<std::vector<uint8_t>, JwtError> bytes = decode_part(part);
    if (!bytes)
        return Err{std::move(bytes).error()};
    // The text view points into bytes, which lives until this function returns; the parsed value
    // owns its strings and does not depend on it.
    Result<json, JsonError> value =
        read_json(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (!value)
        return Err{JwtError::from_json_error(std::move(value).error())};
    return std::move(value).value();
}

// One time claim under its check: absent, or a whole number that fits 64 bits, judged by `holds`.
template <typename Holds, typename Refusal>
Result<void, JwtError> check_claim(const json& claims, const char* name, ClaimCheck check, Holds holds,
                                   Refusal refusal)
{
    // An ignored claim is not even checked for its type.
    if (check == ClaimCheck::Ignored)
        return {};
    const json* value = member(claims, name);
    if (!value) {
        // The errors keep a view of the name, not a copy, so callers must pass text with static
        // lifetime, such as the literals "nbf" and "exp".
        if (check == ClaimCheck::Required)
            return Err{JwtError{JwtError::RequiredClaimMissing{name}}};
        return {};
    }
    int64_t seconds = 0;
    // The unsigned case has to come first because is_number_integer is also true for unsigned
    // values. 9223372036854775808 is one above the signed maximum and is refused here instead of
    // wrapping to a negative time.
    if (value->is_number_unsigned()) {
        const auto u = value->get<json::number_unsigned_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            return Err{JwtError{JwtError::InvalidClaimType{name}}};
        seconds = static_cast<int64_t>(u);
    } else if (value->is_number_integer()) {
        seconds = value->get<json::number_integer_t>();
    } else {
        // Strings, null and floating-point numbers end here, so 1700000000.0 is refused although
        // it is whole; so is an integer too large for 64 bits, which the parser delivers as a
        // float.
        return Err{JwtError{JwtError::InvalidClaimType{name}}};
    }
    if (!holds(seconds))
        return Err{refusal(seconds)};
    return {};
}

} // namespace

// The bound is exclusive: with exp 1000 and leeway 180, timestamp 1179 still passes and 1180 does
// not. The sum is formed in 128 bits because exp comes from the token and may lie close to the
// 64-bit maximum.
bool JwtDate::is_before_expiration(int64_t exp) const
{
    return static_cast<__int128>(timestamp) < static_cast<__int128>(exp) + leeway;
}

// The bound is inclusive: with nbf 1000 and leeway 180, timestamp 820 passes and 819 does not. The
// wider type keeps an nbf near the 64-bit minimum from overflowing.
bool JwtDate::is_after_not_before(int64_t nbf) const
{
    return static_cast<__int128>(timestamp) >= static_cast<__int128>(nbf) - leeway;
}

std::string JwtError::to_string() const
{
    // One overload for each alternative of the variant; std::visit does not compile when one is
    // missing, so a new error kind needs its text here.
    struct Texts {
        std::string operator()(const RsaFailure& e) const { return "RSA error: " + e.text; }
        std::string operator()(const JsonFailure& e) const { return "JSON error: " + e.text; }
        std::string operator()(const SignatureFailed& e) const { return "signature error: " + e.error.text(); }
        std::string operator()(const InvalidEncoding& e) const
        {
            // For the token "hello" this ends in "the token of 5 bytes holds no '.'", so the
            // reasons given by split_token must read as the rest of that sentence.
            return "input isn't a valid token string: the token of " + std::to_string(e.length) + " bytes " +
                   std::string(e.what);
        }
        std::string operator()(const BadBase64& e) const { return "couldn't decode base64: " + e.decoder_error; }
        std::string operator()(const InvalidUtf8& e) const
        {
            return "input isn't valid utf8: " + e.error + ", input: " + e.input;
        }
        std::string operator()(const UnexpectedType& e) const
        {
            return "header says input is not a JWT: expected JWT, found " + e.found;
        }
        std::string operator()(const InvalidClaimType& e) const
        {
            return "registered claim `" + std::string(e.claim) + "` has invalid type";
        }
        std::string operator()(const RequiredClaimMissing& e) const
        {
            return "required claim `" + std::string(e.claim) + "` is missing";
        }
        std::string operator()(const NotYetValid& e) const
        {
            return "token not yet valid (not before: " + std::to_string(e.not_before) +
                   ", now: " + std::to_string(e.timestamp) + " [leeway: " + std::to_string(e.leeway) + "])";
        }
        std::string operator()(const Expired& e) const
        {
            return "token expired (not after: " + std::to_string(e.not_after) + ", now: " +
                   std::to_string(e.timestamp) + " [leeway: " + std::to_string(e.leeway) + "])";
        }
        std::string operator()(const InvalidValidator& e) const { return "invalid validator: " + e.text; }
    };
    return std::visit(Texts{}, value);
}

Result<json, JsonError> read_json(std::string_view text)
{
    json value;
    DomBuilder builder(value);
    // sax_parse also insists that nothing but white space follows the value, and an empty text is
    // a parse error.
    if (!json::sax_parse(text.begin(), text.end(), &builder))
        return Err{JsonError{builder.error()}};
    return value;
}

Result<x509::SignatureAlgorithm, JsonError> algorithm_from_json(const json& value)
{
    if (!value.is_string())
        return Err{JsonError{"invalid type: " + json_text(value) + ", expected one of " + accepted_names()}};
    Result<x509::SignatureAlgorithm, std::string> algorithm =
        x509::signature_algorithm::from_json_name(value.get_ref<const json::string_t&>());
    if (!algorithm)
        return Err{JsonError{std::move(algorithm).error()}};
    return *algorithm;
}

Result<TokenParts, JwtError> split_token(std::string_view token)
{
    // The reason is stored as a view, so only string literals may be passed.
    const auto invalid = [&token](std::string_view what) {
        return Err{JwtError{JwtError::InvalidEncoding{token.size(), what}}};
    };
    const size_t first = token.find('.');
    if (first == std::string_view::npos)
        return invalid("holds no '.'");
    const size_t last = token.rfind('.');
    if (first == last)
        return invalid("holds a single '.'");
    if (first == 0)
        return invalid("begins with '.'");
    if (last == token.size() - 1)
        return invalid("ends with '.'");
    // For "aa.bb.cc" the dots are at 2 and 5, giving "aa", "bb", "cc" and the signed message
    // "aa.bb". Since first is less than last, the payload length cannot underflow, but it can be
    // zero: "a..b" passes the split. Further dots stay in the payload, as in "a.b.c.d" with
    // payload "b.c".
    return TokenParts{token.substr(0, first), token.substr(first + 1, last - first - 1), token.substr(last + 1),
                      token.substr(0, last)};
}

Result<x509::SignatureAlgorithm, JwtError> read_header(std::string_view header_part)
{
    Result<json, JwtError> header = read_part_json(header_part);
    if (!header)
        return Err{std::move(header).error()};
    const json* type = member(*header, "typ");
    if (!type || !type->is_string())
        return Err{JwtError{JwtError::UnexpectedType{type ? json_text(*type) : "null"}}};
    // The comparison is exact, so "jwt" is refused.
    if (type->get_ref<const json::string_t&>() != "JWT")
        return Err{JwtError{JwtError::UnexpectedType{type->get<std::string>()}}};
    const json* alg = member(*header, "alg");
    // A missing "alg" is passed on as null and so gets the same invalid-type error as an explicit
    // null, with the accepted names listed.
    Result<x509::SignatureAlgorithm, JsonError> algorithm = algorithm_from_json(alg ? *alg : json(nullptr));
    if (!algorithm)
        return Err{JwtError::from_json_error(std::move(algorithm).error())};
    return *algorithm;
}

Result<json, JwtError> read_claims(std::string_view payload_part, const std::optional<JwtDate>& current_date,
                                   ClaimCheck expiration_claim, ClaimCheck not_before_claim)
{
    // A required claim cannot be judged without a date, so this fails whatever the payload holds.
    // Its JSON is not parsed here; only a base64 fault takes precedence over the validator error.
    if (!current_date &&
        (expiration_claim == ClaimCheck::Required || not_before_claim == ClaimCheck::Required)) {
        // The payload is decoded first, as with a date.
        Result<std::vector<uint8_t>, JwtError> bytes = decode_part(payload_part);
        if (!bytes)
            return Err{std::move(bytes).error()};
        return Err{JwtError{JwtError::InvalidValidator{"current date is missing"}}};
    }
    Result<json, JwtError> claims = read_part_json(payload_part);
    if (!claims)
        return claims;
    // Without a date neither time claim is looked at, not even for its type.
    if (!current_date)
        return claims;
    const JwtDate date = *current_date;
    // "nbf" is judged before "exp", so a token that fails both is reported as not yet valid.
    Result<void, JwtError> nbf = check_claim(
        *claims, "nbf", not_before_claim, [&date](int64_t nbf) { return date.is_after_not_before(nbf); },
        [&date](int64_t nbf) { return JwtError{JwtError::NotYetValid{nbf, date.timestamp, date.leeway}}; });
    if (!nbf)
        return Err{std::move(nbf).error()};
    Result<void, JwtError> exp = check_claim(
        *claims, "exp", expiration_claim, [&date](int64_t exp) { return date.is_before_expiration(exp); },
        [&date](int64_t exp) { return JwtError{JwtError::Expired{exp, date.timestamp, date.leeway}}; });
    if (!exp)
        return Err{std::move(exp).error()};
    return claims;
}

Result<json, JwtError> Jwt::decode(std::string_view token, const JwtValidator& validator)
{
    Result<TokenParts, JwtError> parts = split_token(token);
    if (!parts)
        return Err{std::move(parts).error()};
    // The header has to be read before the signature is checked because it names the algorithm to
    // verify with.
    Result<x509::SignatureAlgorithm, JwtError> algorithm = read_header(parts->header);
    if (!algorithm)
        return Err{std::move(algorithm).error()};
    Result<std::vector<uint8_t>, JwtError> signature = decode_part(parts->signature);
    if (!signature)
        return Err{std::move(signature).error()};
    // The signature covers the encoded text as received, so the bytes are taken straight from the
    // token; encoding the decoded parts again could give different bytes.
    const std::string_view message = parts->signed_message;
    Result<void, x509::SignatureOpError> verified = x509::signature_algorithm::verify(
        *algorithm, *validator.public_key,
        {reinterpret_cast<const uint8_t*>(message.data()), message.size()}, *signature);
    if (!verified)
        return Err{JwtError::from_signature_error(std::move(verified).error())};
    return read_claims(parts->payload, validator.current_date, validator.expiration_claim,
                       validator.not_before_claim);
}

JwtDate session_token_date(int64_t now, int64_t clock_difference)
{
    int64_t timestamp = now;
    // Differences from -10 to 10 are ignored: with now 1000, a difference of 10 gives 1000 and 11
    // gives 1011. Comparing against both signs avoids negating clock_difference, which would
    // overflow at the 64-bit minimum.
    if (clock_difference > kSessionTokenClockTolerance || clock_difference < -kSessionTokenClockTolerance) {
        // On overflow the builtin leaves the wrapped sum in timestamp, so it is replaced. A sum
        // can only overflow when both operands have the same sign, so the sign of the difference
        // tells which end was passed.
        if (__builtin_add_overflow(now, clock_difference, &timestamp))
            timestamp = clock_difference > 0 ? std::numeric_limits<int64_t>::max()
                                             : std::numeric_limits<int64_t>::min();
    }
    return JwtDate::new_with_leeway(timestamp, kSessionTokenLeeway);
}

} // namespace pki::jwt
