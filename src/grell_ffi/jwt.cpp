/*
 * Turns encoded session tokens into claims behind an opaque handle for C callers. DecodeV3 has the
 * token validated by decode_session_token, scans the raw payload for repeated claims, and builds
 * the record through from_json and read_fields. CheckV3 and GetUserId only read the handle, so
 * they belong between DecodeV3 and Free. CheckV2 stops after validation and creates no handle. The
 * value readers return error text without a claim name; read_fields puts the name in front and
 * DecodeV3 logs the result.
 */
#include "grell_ffi/jwt.h"

#include "grell_ffi/error_conversions.h"
#include "grell_ffi/session_token_decoder.h"
#include "pki/http/parsed_request.h"
#include "pki/jwt/jwt.h"
#include "pki/x509/base64.h"

#include <cstring>
#include <limits>
#include <new>
#include <set>
#include <string>
#include <vector>

// The C side sees only a pointer to an undefined struct, so members can change here without
// touching callers. The wrapper also keeps the C++ claims type out of the C declarations.
struct GrellSessionToken {
    grell_ffi::SessionTokenClaimsV3 claims;
};

namespace grell_ffi {
namespace {

using Json = nlohmann::json;
using pki::Err;
using pki::Result;

constexpr std::string_view kRecord = "struct SessionTokenClaimsV3";

void fail(std::string_view text)
{
    log_error(kJwtTarget, text);
}

// How the reader names a value it did not expect.
std::string found(const Json& value)
{
    switch (value.type()) {
    case Json::value_t::null:
        return "null";
    case Json::value_t::boolean:
        return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    // Both integer kinds share one wording: 5 gives "integer `5`" and -5 gives "integer `-5`".
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
        return "integer `" + value.dump() + "`";
    case Json::value_t::number_float:
        return "floating point `" + value.dump() + "`";
    case Json::value_t::string:
        // dump adds the quotes and escapes, so a quote inside the text appears as \" in the
        // message.
        return "string " + value.dump();
    case Json::value_t::array:
        return "sequence";
    default:
        return "map";
    }
}

// One value's reader: the value or the text after the field's or element's name.
Result<Uuid, std::string> read_uuid(const Json& value)
{
    // The two errors differ on purpose: the number 5 is an "invalid type", while a string that
    // does not parse as a UUID is an "invalid value".
    if (!value.is_string())
        return Err{"invalid type: " + found(value) + ", expected a UUID string"};
    std::optional<Uuid> uuid = Uuid::parse(value.get_ref<const std::string&>());
    if (!uuid)
        return Err{"invalid value: " + found(value) + ", expected a UUID string"};
    return *uuid;
}

// Only whole numbers written without fraction or exponent pass. 1.5 is refused as a floating
// point, and so is an integer above the 64-bit range, because nlohmann stores that as a double.
Result<uint64_t, std::string> read_u64(const Json& value)
{
    if (value.is_number_unsigned())
        return value.get<uint64_t>();
    if (value.is_number_integer()) // negative: nlohmann keeps non-negative integers unsigned
        return Err{"invalid value: " + found(value) + ", expected u64"};
    return Err{"invalid type: " + found(value) + ", expected u64"};
}

Result<std::optional<std::string>, std::string> read_optional_text(const Json& value)
{
    // Null is a success that holds no text. The outer Result tells whether reading worked, the
    // inner optional whether there is a user id.
    if (value.is_null())
        return std::optional<std::string>();
    if (!value.is_string())
        return Err{"invalid type: " + found(value) + ", expected a string"};
    return std::optional<std::string>(value.get<std::string>());
}

// The position in this list is the index read_fields switches on and the element's place in the
// array form. Reordering it means changing the index tests there as well.
constexpr const char* kClaimNames[6] = {"vaz_session_id", "peer_source_id", "peer_target_id",
                                        "user_id",        "iat",            "exp"};

// The six fields in order, each from the value lookup(i) gives (null: absent); a failure names the field, or the
// element in the array form.
template <typename Lookup> Result<SessionTokenClaimsV3, std::string> read_fields(Lookup lookup, bool array_form)
{
    // Starts with iat and exp at 0 and no user id, but it is returned only after the whole loop,
    // so a partly filled record never gets out.
    SessionTokenClaimsV3 claims;
    for (size_t i = 0; i < 6; ++i) {
        const Json* value = lookup(i);
        // A null pointer means the claim is absent, which is not the same as JSON null. For
        // user_id both give no user id; for any other claim, absence is a "missing field" and null
        // an "invalid type".
        if (!value) {
            if (i == 3)
                continue; // user_id may be left out
            return Err{std::string("missing field `") + kClaimNames[i] + "`"};
        }
        // An empty text stands for success, so each reader must keep its error text non-empty.
        std::string error;
        if (i <= 2) {
            auto uuid = read_uuid(*value);
            if (uuid)
                (i == 0 ? claims.vaz_session_id : i == 1 ? claims.peer_source_id : claims.peer_target_id) = *uuid;
            else
                error = std::move(uuid).error();
        } else if (i == 3) {
            auto text = read_optional_text(*value);
            if (text)
                claims.user_id = std::move(text).value();
            else
                error = std::move(text).error();
        } else {
            auto number = read_u64(*value);
            if (number)
                (i == 4 ? claims.iat : claims.exp) = *number;
            else
                error = std::move(number).error();
        }
        // A value of -5 at index 4 gives "field `iat`: invalid value: integer `-5`, expected u64"
        // for an object and starts with "element 4: " for an array. The first failure ends the
        // reading.
        if (!error.empty())
            return Err{(array_form ? "element " + std::to_string(i) : std::string("field `") + kClaimNames[i] + "`") +
                       ": " + error};
    }
    return claims;
}

// Finds the first claim named twice at the top of a JSON object.
class DuplicateClaimScan final : public nlohmann::json_sax<Json> {
public:
    // Stays empty when the scan ends without finding a repeated name, whether the text was valid
    // JSON or not.
    std::optional<std::string> duplicate;

    // A callback that returns true lets the parser go on; plain values do not matter to the scan.
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override
    {
        // Each container opened is pushed and popped again when it closes, so the size of the
        // stack is the current depth.
        containers_.push_back(true);
        return true;
    }
    bool end_object() override
    {
        containers_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override
    {
        containers_.push_back(false);
        return true;
    }
    bool end_array() override
    {
        containers_.pop_back();
        return true;
    }
    bool key(string_t& name) override
    {
        // Depth 1 is the outermost object. In {"a":{"b":1,"b":2}} the two b names sit at depth 2
        // and are skipped, whereas {"a":1,"a":2} is caught because the second insert reports that
        // the name is already there. The depth is tested first, so nested names never enter the
        // set.
        if (containers_.size() == 1 && !keys_.insert(name).second) {
            duplicate = name;
            // Returning false stops the parser, which is why the first repeated name is the one
            // reported.
            return false;
        }
        return true;
    }
    // Malformed text ends the scan quietly instead of raising an exception.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    std::vector<bool> containers_; // true for an object
    std::set<std::string> keys_;
};

// The view is also set when the bytes turn out not to be UTF-8, so it may be used only after a
// true result. It borrows the caller's text.
bool valid_utf8(const char* text, std::string_view* view)
{
    if (!text)
        return false;
    *view = text;
    return !pki::http::check_utf8(*view);
}

// The two argument checks of DecodeV3 and CheckV2.
bool read_args(const GrellSessionTokenArgs* args, std::string_view* token, std::string_view* pem)
{
    // A null record is reported as a bad encoded_token, the first field checked.
    if (!args || !valid_utf8(args->encoded_token, token)) {
        fail("args.encoded_token isn't a valid utf8 string");
        return false;
    }
    if (!valid_utf8(args->public_key_pem, pem)) {
        fail("args.public_key_pem isn't a valid utf8 string");
        return false;
    }
    return true;
}

// The payload's JSON text of a token that decoded.
std::string payload_text(std::string_view token)
{
    // Splits and decodes without looking at the signature, so it should be called only on a token
    // that decode_session_token has accepted.
    auto parts = pki::jwt::split_token(token);
    if (!parts)
        return {};
    auto bytes = pki::x509::base64url_decode(parts->payload);
    if (!bytes)
        return {};
    return std::string(bytes->begin(), bytes->end());
}

std::string nul_error(size_t position)
{
    return "couldn't convert to C string: nul byte found in provided data at position: " + std::to_string(position);
}

} // namespace

Result<SessionTokenClaimsV3, std::string> SessionTokenClaimsV3::from_json(const nlohmann::json& claims)
{
    if (claims.is_object()) {
        return read_fields(
            [&](size_t i) -> const Json* {
                // An absent claim becomes a null pointer. A found one points into claims, which
                // outlives the call to read_fields.
                auto it = claims.find(kClaimNames[i]);
                return it == claims.end() ? nullptr : &*it;
            },
            false);
    }
    if (claims.is_array()) {
        // The exact size keeps &claims[i] in range for indexes 0 to 5. It also means that an array
        // cannot leave user_id out; it has to hold null there.
        if (claims.size() != 6)
            return Err{"invalid length " + std::to_string(claims.size()) + ", expected " + std::string(kRecord) +
                       " with 6 elements"};
        return read_fields([&](size_t i) -> const Json* { return &claims[i]; }, true);
    }
    return Err{"invalid type: " + found(claims) + ", expected " + std::string(kRecord)};
}

std::optional<std::string> first_duplicate_claim(std::string_view text)
{
    DuplicateClaimScan scan;
    // The return value is not used because it is false both for broken JSON and for a scan stopped
    // at a duplicate; only scan.duplicate tells them apart.
    Json::sax_parse(text, &scan);
    return scan.duplicate;
}

Result<SessionTokenClaimsV3, std::string> SessionTokenClaimsV3::from_json_text(std::string_view text)
{
    auto value = pki::jwt::read_json(text);
    if (!value)
        return Err{std::move(value).error().text};
    // Only objects have member names. The text is scanned because the parsed value no longer shows
    // that a name was repeated.
    if (value->is_object()) {
        if (std::optional<std::string> duplicate = first_duplicate_claim(text))
            return Err{"duplicate field `" + *duplicate + "`"};
    }
    return from_json(*value);
}

} // namespace grell_ffi

using grell_ffi::SessionTokenClaimsV3;

extern "C" GrellSessionToken* Grell_SessionToken_DecodeV3(const GrellSessionTokenArgs* args, int64_t clock_difference)
{
    std::string_view token, pem;
    if (!grell_ffi::read_args(args, &token, &pem))
        return nullptr;
    // The decoder logs its own failures, so the null return below adds no line.
    auto decoded = grell_ffi::utils::decode_session_token(token, pem, clock_difference);
    if (!decoded)
        return nullptr;
    // The decoder's value keeps the last of a claim given twice; the payload's text tells.
    std::optional<std::string> duplicate;
    // The temporary payload text lives until the end of this statement, and the name returned is a
    // copy, so nothing dangles.
    if (decoded->is_object())
        duplicate = grell_ffi::first_duplicate_claim(grell_ffi::payload_text(token));
    // A repeated claim is reported ahead of any other fault in the claims, since from_json is then
    // not called.
    auto claims = duplicate ? pki::Result<SessionTokenClaimsV3, std::string>(pki::Err{"duplicate field `" + *duplicate + "`"})
                            : SessionTokenClaimsV3::from_json(*decoded);
    if (!claims) {
        grell_ffi::fail("expected a V3 session token claims but: " + claims.error());
        return nullptr;
    }
    // Ownership passes to the caller, who gives it back through Grell_SessionToken_Free.
    return new GrellSessionToken{std::move(claims).value()};
}

extern "C" uint8_t Grell_SessionToken_CheckV3(const GrellSessionToken* token, const GrellSessionTokenExpected* expected)
{
    if (!token)
        return 0;
    std::string_view client_peer_id, server_peer_id, session_id;
    // A null expected record takes this same path and message. All three expected texts are
    // checked before any id is compared.
    if (!expected || !grell_ffi::valid_utf8(expected->client_per_id, &client_peer_id)) {
        grell_ffi::fail("expected.client_per_id isn't a valid utf8 string");
        return 0;
    }
    if (!grell_ffi::valid_utf8(expected->server_peer_id, &server_peer_id)) {
        grell_ffi::fail("expected.server_peer_id isn't a valid utf8 string");
        return 0;
    }
    if (!grell_ffi::valid_utf8(expected->session_id, &session_id)) {
        grell_ffi::fail("expected.session_id isn't a valid utf8 string");
        return 0;
    }
    const SessionTokenClaimsV3& claims = token->claims;
    // The token's UUID is written out as text and compared by bytes, so an expected id in upper
    // case does not match even if it names the same UUID.
    if (const std::string text = claims.vaz_session_id.to_string(); text != session_id) {
        grell_ffi::fail("expected session id (" + std::string(session_id) + ") doesn't match token session id (" +
                        text + ")");
        return 0;
    }
    // The source must be the client and the target the server; a token with the two ids swapped
    // fails here unless they are equal.
    if (const std::string text = claims.peer_source_id.to_string(); text != client_peer_id) {
        grell_ffi::fail("session token's peer_source_id (" + text + ") doesn't match client peer id (" +
                        std::string(client_peer_id) + ")");
        return 0;
    }
    if (const std::string text = claims.peer_target_id.to_string(); text != server_peer_id) {
        grell_ffi::fail("session token's peer_target_id (" + text + ") doesn't match server peer id (" +
                        std::string(server_peer_id) + ")");
        return 0;
    }
    return 1;
}

extern "C" int32_t Grell_SessionToken_GetUserId(const GrellSessionToken* token, char* buffer, size_t size)
{
    if (!token)
        return -1;
    const std::optional<std::string>& user_id = token->claims.user_id;
    // Having no user id gives 0, while an empty one gives 1 for its NUL, so callers can tell the
    // two apart.
    if (!user_id)
        return 0;
    if (const size_t nul = user_id->find('\0'); nul != std::string::npos) {
        grell_ffi::fail(grell_ffi::nul_error(nul));
        return -1;
    }
    // The id "bob" needs 4 bytes and the function returns 4, so the result counts the NUL.
    const size_t needed = user_id->size() + 1;
    // The last test keeps the count within int32_t, where a larger one could be mistaken for the
    // -1 of a failure.
    if (!buffer || size < needed || needed > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
        grell_ffi::fail("buffer too small, userId can't be copied");
        return -1;
    }
    std::memcpy(buffer, user_id->c_str(), needed);
    return static_cast<int32_t>(needed);
}

// The handle must not be used or freed again afterwards.
extern "C" void Grell_SessionToken_Free(GrellSessionToken* token)
{
    delete token;
}

extern "C" uint8_t Grell_SessionToken_CheckV2(const GrellSessionTokenArgs* args, int64_t clock_difference)
{
    std::string_view token, pem;
    if (!grell_ffi::read_args(args, &token, &pem))
        return 0;
    // The decoded claims are dropped at once; only whether decoding succeeded reaches the caller.
    return grell_ffi::utils::decode_session_token(token, pem, clock_difference) ? 1 : 0;
}
