/*
 * Reads the broker's JSON replies into records and writes request bodies and descriptions as JSON
 * text. Each public reader hands its text to ReadWhole, which caps the length, runs one reader
 * function over a JsonReader and then checks the end of the text. Records described by a table of
 * Field entries go through ReadRecord, and lists through ReadList; ReadCapabilities has a loop of
 * its own because of the branding pair. A failure travels up as a Status, gains its field name in
 * InField and ends the read. The writers keep no state between calls.
 */
#include "core/vaz/records.h"

#include <array>
#include <limits>
#include <type_traits>

#include "core/vaz/records_json.h"

namespace vaz {

using json::JsonReader;
using json::JsonWriter;
using json::Status;
using json::Token;
using json::TokenKind;

namespace {

// --- values -----------------------------------------------------------------------------------------------------

Status ReadText(JsonReader& in, std::string& out)
{
    // Next consumes the token even if it is then refused. A caller that accepts another kind as
    // well, such as null, must Peek first, as the "invalid_params" reader does.
    const Token& token = in.Next();
    if (token.kind != TokenKind::String)
        return pki::Err{in.Unexpected(token, "a string")};
    out.assign(in.Text(token));
    return {};
}

Status ReadBool(JsonReader& in, bool& out)
{
    const Token& token = in.Next();
    if (token.kind != TokenKind::Bool)
        return pki::Err{in.Unexpected(token, "a boolean")};
    out = token.boolean;
    return {};
}

// The type's name in error messages. Only uint16_t and uint32_t are told apart and anything else
// is called "i64", so ReadInteger for a further type needs a name added here.
template <typename T> constexpr const char* kIntegerName = std::is_same_v<T, uint16_t> ? "u16"
                                                           : std::is_same_v<T, uint32_t> ? "u32"
                                                                                         : "i64";

// For a number of the right kind that does not fit. Its InvalidValue kind is one of those to which
// InField adds the field name.
RecordError OutOfRange(const JsonReader& in, const Token& token, const char* expected)
{
    return json::MakeError(RecordErrorKind::InvalidValue,
                           "invalid value: " + in.Describe(token) + ", expected " + expected);
}

// The reader delivers non-negative and negative integers as separate token kinds, so each has its
// own range rule. Other tokens, such as a string, are refused as unexpected.
template <typename T> Status ReadInteger(JsonReader& in, T& out)
{
    const Token& token = in.Next();
    if (token.kind == TokenKind::Unsigned) {
        // Compared as uint64_t before the cast, so nothing is cut off: 70000 for a uint16_t is
        // refused rather than stored as 4464, and 9223372036854775808 is refused for an int64_t.
        if (token.unsigned_value > static_cast<uint64_t>(std::numeric_limits<T>::max()))
            return pki::Err{OutOfRange(in, token, kIntegerName<T>)};
        out = static_cast<T>(token.unsigned_value);
        return {};
    }
    if (token.kind == TokenKind::Negative) {
        if constexpr (std::is_signed_v<T>) {
            // No range check is made here, so a signed type narrower than the token's value would
            // need one.
            out = static_cast<T>(token.negative);
            return {};
        } else {
            return pki::Err{OutOfRange(in, token, kIntegerName<T>)}; // "-0" too: written as a negative number
        }
    }
    return pki::Err{in.Unexpected(token, kIntegerName<T>)};
}

Status ReadUuid(JsonReader& in, Uuid& out)
{
    const Token& token = in.Next();
    if (token.kind != TokenKind::String)
        return pki::Err{in.Unexpected(token, "a UUID string")};
    std::optional<Uuid> uuid = Uuid::parse(in.Text(token));
    // The message gives only the token's kind and leaves out the refused text.
    if (!uuid)
        return pki::Err{json::MakeError(RecordErrorKind::InvalidValue, "invalid value: string, expected a UUID string")};
    out = *uuid;
    return {};
}

// An array of values, each read by `element`.
template <typename T> Status ReadList(JsonReader& in, std::vector<T>& out, Status (*element)(JsonReader&, T&))
{
    const Token& token = in.Next();
    if (token.kind != TokenKind::BeginArray)
        return pki::Err{in.Unexpected(token, "a sequence")};
    // Open and Close bracket the nesting level and must balance when the read succeeds. The
    // failing returns skip Close, which is harmless because ReadWhole drops the reader on the
    // first error.
    if (Status opened = in.Open(); !opened)
        return opened;
    // Only the closing bracket ends the loop. A broken or missing token enters the body, where the
    // element reader consumes it and returns the failure, so the loop cannot spin on bad input. An
    // empty array leaves `out` as it was.
    while (in.Peek().kind != TokenKind::EndArray) {
        T value{};
        if (Status read = element(in, value); !read)
            return read;
        out.push_back(std::move(value));
    }
    // Consumes the closing bracket that the loop has only peeked at.
    in.Next();
    in.Close();
    return {};
}

// --- records ----------------------------------------------------------------------------------------------------

// One field of a record: its key, whether it must be present, and how its value is read. An optional field is read
// as null (absent) or its value.
template <typename R> struct Field {
    std::string_view key;
    bool required;
    // A plain function pointer, so the tables can be constexpr; the lambdas stored here cannot
    // capture anything.
    Status (*read)(JsonReader&, R&);
};

// A type or value failure inside a field names the field (the innermost one, for nested records).
Status InField(Status status, std::string_view key)
{
    if (status)
        return status;
    RecordError error = std::move(status).error();
    const bool fieldFailure = error.kind == RecordErrorKind::InvalidType || error.kind == RecordErrorKind::InvalidValue ||
                              error.kind == RecordErrorKind::InvalidLength;
    // The innermost call runs first and sets error.field, so outer calls leave the error alone. A
    // bad UUID in a candidate's "id" is reported at `id` and not at `candidates`. Missing and
    // duplicate field errors name their field themselves and pass through unchanged.
    if (fieldFailure && error.field.empty()) {
        error.field = key;
        error.message += " at field `" + std::string(key) + "`";
    }
    return pki::Err{std::move(error)};
}

// A record in object or array form (records.h, reading). `name` is the record's name in messages.
template <typename R, size_t N>
Status ReadRecord(JsonReader& in, const char* name, const std::array<Field<R>, N>& fields, R& out)
{
    const std::string expected = std::string("struct ") + name;
    const Token& token = in.Next();
    // The array form gives the values in table order without keys. Reordering a table therefore
    // changes which arrays are accepted, while the object form is unaffected.
    if (token.kind == TokenKind::BeginArray) {
        if (Status opened = in.Open(); !opened)
            return opened;
        for (size_t i = 0; i < N; ++i) {
            // The `required` flag is not consulted here, so an optional field needs its place
            // filled too. An ErrorResponseBody array of four elements fails with "invalid length
            // 4, expected struct ErrorResponseBody with 5 elements"; a null in fifth place is
            // accepted.
            if (in.Peek().kind == TokenKind::EndArray)
                return pki::Err{json::MakeError(RecordErrorKind::InvalidLength,
                                                "invalid length " + std::to_string(i) + ", expected " + expected +
                                                    " with " + std::to_string(N) + " elements")};
            if (Status read = InField(fields[i].read(in, out), fields[i].key); !read)
                return read;
        }
        // After N values only the closing bracket may follow. A malformed token is reported as the
        // lexer's own error, and a well-formed extra element as trailing characters.
        const Token& end = in.Next();
        if (end.kind == TokenKind::Error)
            return pki::Err{in.LexError()};
        if (end.kind != TokenKind::EndArray)
            return pki::Err{json::MakeError(RecordErrorKind::TrailingCharacters, "trailing characters")};
        in.Close();
        return {};
    }
    if (token.kind != TokenKind::BeginObject)
        return pki::Err{in.Unexpected(token, expected)};
    if (Status opened = in.Open(); !opened)
        return opened;
    // One flag per table entry, used both to refuse a repeated key and to find missing ones at the
    // end.
    std::array<bool, N> seen{};
    for (;;) {
        const Token& member = in.Next();
        if (member.kind == TokenKind::EndObject)
            break;
        if (member.kind != TokenKind::Key)
            return pki::Err{in.Unexpected(member, expected)};
        const std::string_view key = in.Text(member);
        size_t index = 0;
        // A linear search, ending at N for an unknown key.
        while (index < N && fields[index].key != key)
            ++index;
        if (index == N) {
            // Unknown keys are passed over with their whole value, so a reply may carry additional
            // members. They are not tracked, so repeating one is no error.
            if (Status skipped = in.Skip(false); !skipped)
                return skipped;
            continue;
        }
        // Checked before the value is read, so a second occurrence never overwrites the first.
        if (seen[index])
            return pki::Err{json::MakeError(RecordErrorKind::DuplicateField,
                                            "duplicate field `" + std::string(key) + "`", std::string(key))};
        seen[index] = true;
        if (Status read = InField(fields[index].read(in, out), fields[index].key); !read)
            return read;
    }
    in.Close();
    // Runs in table order, so the first absent field is the one reported: an empty object read as
    // a Description fails on `id`. An absent optional field keeps the value the record was created
    // with.
    for (size_t i = 0; i < N; ++i) {
        if (fields[i].required && !seen[i])
            return pki::Err{json::MakeError(RecordErrorKind::MissingField,
                                            "missing field `" + std::string(fields[i].key) + "`",
                                            std::string(fields[i].key))};
    }
    return {};
}

// The whole text as one value read by `read`.
template <typename R> RecordResult<R> ReadWhole(const uint8_t* data, size_t length, Status (*read)(JsonReader&, R&))
{
    // Checked before any parsing; a text of exactly kMaxRecordText bytes is still read.
    if (length > kMaxRecordText)
        return pki::Err{json::MakeError(RecordErrorKind::TooLarge, "the text of " + std::to_string(length) +
                                                                        " bytes is longer than " +
                                                                        std::to_string(kMaxRecordText))};
    JsonReader in(data, length);
    // Value-initialised, so fields the text leaves out hold their defaults. A failing reader may
    // have filled part of it, but the record is returned only when everything succeeded.
    R record{};
    if (Status status = read(in, record); !status)
        return pki::Err{std::move(status).error()};
    // The reader function stops at the end of its value; Finish looks at what comes after it, so a
    // valid record followed by more content is still refused.
    if (Status status = in.Finish(); !status)
        return pki::Err{std::move(status).error()};
    return record;
}

Status ReadCandidateInfo(JsonReader& in, CandidateInfo& out)
{
    // The table is static because it is the same for every call. Its keys are matched exactly,
    // including case.
    static constexpr std::array<Field<CandidateInfo>, 2> kFields{{
        {"id", true, [](JsonReader& r, CandidateInfo& c) { return ReadUuid(r, c.id); }},
        {"url", true, [](JsonReader& r, CandidateInfo& c) { return ReadText(r, c.url); }},
    }};
    return ReadRecord(in, "CandidateInfo", kFields, out);
}

Status ReadRelayServer(JsonReader& in, RelayServer& out)
{
    static constexpr std::array<Field<RelayServer>, 1> kFields{{
        {"url", true, [](JsonReader& r, RelayServer& s) { return ReadText(r, s.url); }},
    }};
    return ReadRecord(in, "RelayServer", kFields, out);
}

Status ReadInvalidParam(JsonReader& in, InvalidParam& out)
{
    static constexpr std::array<Field<InvalidParam>, 2> kFields{{
        {"name", true, [](JsonReader& r, InvalidParam& p) { return ReadText(r, p.name); }},
        {"reason", true, [](JsonReader& r, InvalidParam& p) { return ReadText(r, p.reason); }},
    }};
    return ReadRecord(in, "InvalidParam", kFields, out);
}

Status ReadInterface(JsonReader& in, Interface& out)
{
    // The three address fields are taken as plain text: any string passes here, so a caller that
    // needs a real address must parse it.
    static constexpr std::array<Field<Interface>, 7> kFields{{
        {"address", true, [](JsonReader& r, Interface& i) { return ReadText(r, i.address); }},
        {"broadcast", true, [](JsonReader& r, Interface& i) { return ReadText(r, i.broadcast); }},
        {"netmask", true, [](JsonReader& r, Interface& i) { return ReadText(r, i.netmask); }},
        {"iff_up", true, [](JsonReader& r, Interface& i) { return ReadBool(r, i.iff_up); }},
        {"iff_loopback", true, [](JsonReader& r, Interface& i) { return ReadBool(r, i.iff_loopback); }},
        {"iff_broadcast", true, [](JsonReader& r, Interface& i) { return ReadBool(r, i.iff_broadcast); }},
        {"iff_multicast", true, [](JsonReader& r, Interface& i) { return ReadBool(r, i.iff_multicast); }},
    }};
    return ReadRecord(in, "Interface", kFields, out);
}

// The capabilities reply: an object only; its three fields as they come, every other key kept (with the depth
// limit) only to find the branding pair.
Status ReadCapabilities(JsonReader& in, CapabilitiesResponse& out)
{
    static constexpr std::array<Field<CapabilitiesResponse>, 3> kFields{{
        {"vaz_version", true, [](JsonReader& r, CapabilitiesResponse& c) { return ReadInteger(r, c.vaz_version); }},
        {"login_required", true, [](JsonReader& r, CapabilitiesResponse& c) { return ReadBool(r, c.login_required); }},
        {"unix_timestamp", true, [](JsonReader& r, CapabilitiesResponse& c) { return ReadInteger(r, c.unix_timestamp); }},
    }};
    const Token& token = in.Next();
    // Unlike ReadRecord, there is no array form: a text starting with "[" is refused here.
    if (token.kind != TokenKind::BeginObject)
        return pki::Err{in.Unexpected(token, "struct CapabilitiesResponse")};
    if (Status opened = in.Open(); !opened)
        return opened;
    // Its size must follow the number of entries in kFields, since both are indexed together.
    std::array<bool, 3> seen{};
    // What was seen of one branding key: how often it came, whether its latest value was a string,
    // and that string. Kept apart from the record because the pair can only be judged once the
    // whole object has been read.
    struct Kept {
        int count = 0;
        bool text = false;
        std::string value;
    } url, hash;
    for (;;) {
        const Token& member = in.Next();
        if (member.kind == TokenKind::EndObject)
            break;
        if (member.kind != TokenKind::Key)
            return pki::Err{in.Unexpected(member, "struct CapabilitiesResponse")};
        const std::string_view key = in.Text(member);
        size_t index = 0;
        while (index < kFields.size() && kFields[index].key != key)
            ++index;
        if (index < kFields.size()) {
            if (seen[index])
                return pki::Err{json::MakeError(RecordErrorKind::DuplicateField,
                                                "duplicate field `" + std::string(key) + "`", std::string(key))};
            seen[index] = true;
            if (Status read = InField(kFields[index].read(in, out), key); !read)
                return read;
            continue;
        }
        // Null for a key that is neither a field nor part of the branding pair; such a key is only
        // skipped.
        Kept* kept = key == "branding_url" ? &url : key == "branding_hash" ? &hash : nullptr;
        // Peeked rather than read, so that a value of another kind is still there for Skip below
        // to pass over.
        if (kept && in.Peek().kind == TokenKind::String) {
            ++kept->count;
            kept->text = true;
            kept->value.assign(in.Text(in.Next()));
            continue;
        }
        // A branding value that is not a string is counted but causes no failure; it only keeps
        // the pair from being used.
        if (kept) {
            ++kept->count;
            kept->text = false;
        }
        if (Status skipped = in.Skip(true); !skipped)
            return skipped;
    }
    in.Close();
    for (size_t i = 0; i < kFields.size(); ++i) {
        if (!seen[i])
            return pki::Err{json::MakeError(RecordErrorKind::MissingField,
                                            "missing field `" + std::string(kFields[i].key) + "`",
                                            std::string(kFields[i].key))};
    }
    // Branding is all or nothing: each key exactly once and each a string. A "branding_url" given
    // twice, or a "branding_hash" of null, leaves out.branding unset while the reply as a whole
    // still succeeds.
    if (url.count == 1 && url.text && hash.count == 1 && hash.text)
        out.branding = BrandingInfo{std::move(url.value), std::move(hash.value)};
    return {};
}

Status ReadResolve(JsonReader& in, ResolveResponse& out)
{
    static constexpr std::array<Field<ResolveResponse>, 2> kFields{{
        {"peer_id", true, [](JsonReader& r, ResolveResponse& v) { return ReadUuid(r, v.peer_id); }},
        {"zorv_id", true, [](JsonReader& r, ResolveResponse& v) { return ReadInteger(r, v.zorv_id); }},
    }};
    return ReadRecord(in, "ResolveResponse", kFields, out);
}

Status ReadErrorBody(JsonReader& in, ErrorResponseBody& out)
{
    static constexpr std::array<Field<ErrorResponseBody>, 5> kFields{{
        {"type", true, [](JsonReader& r, ErrorResponseBody& e) { return ReadText(r, e.type); }},
        {"title", true, [](JsonReader& r, ErrorResponseBody& e) { return ReadText(r, e.title); }},
        {"status", true, [](JsonReader& r, ErrorResponseBody& e) { return ReadInteger(r, e.status); }},
        {"detail", true, [](JsonReader& r, ErrorResponseBody& e) { return ReadText(r, e.detail); }},
        {"invalid_params", false,
         [](JsonReader& r, ErrorResponseBody& e) -> Status {
             // Null and an absent key both mean no list, whereas an empty array gives a list with
             // no entries. Callers can tell these apart by whether the optional holds a value.
             if (r.Peek().kind == TokenKind::Null) {
                 r.Next();
                 e.invalid_params.reset();
                 return {};
             }
             // The optional must hold a vector before ReadList can append to it.
             e.invalid_params.emplace();
             return ReadList(r, *e.invalid_params, ReadInvalidParam);
         }},
    }};
    return ReadRecord(in, "ErrorResponseBody", kFields, out);
}

Status ReadRelays(JsonReader& in, RelayServerList& out)
{
    // An empty "relays" array is accepted, but the key itself must be there.
    static constexpr std::array<Field<RelayServerList>, 2> kFields{{
        {"id", true, [](JsonReader& r, RelayServerList& l) { return ReadUuid(r, l.id); }},
        {"relays", true, [](JsonReader& r, RelayServerList& l) { return ReadList(r, l.relays, ReadRelayServer); }},
    }};
    return ReadRecord(in, "RelayServerList", kFields, out);
}

Status ReadCandidates(JsonReader& in, CandidateList& out)
{
    static constexpr std::array<Field<CandidateList>, 2> kFields{{
        {"id", true, [](JsonReader& r, CandidateList& l) { return ReadUuid(r, l.id); }},
        {"candidates", true,
         [](JsonReader& r, CandidateList& l) { return ReadList(r, l.candidates, ReadCandidateInfo); }},
    }};
    return ReadRecord(in, "CandidateList", kFields, out);
}

Status ReadDescriptionRecord(JsonReader& in, Description& out)
{
    // "role" is taken as any text; nothing here limits it to known roles.
    static constexpr std::array<Field<Description>, 4> kFields{{
        {"id", true, [](JsonReader& r, Description& d) { return ReadUuid(r, d.id); }},
        {"role", true, [](JsonReader& r, Description& d) { return ReadText(r, d.role); }},
        {"version", true, [](JsonReader& r, Description& d) { return ReadInteger(r, d.version); }},
        {"candidates", true,
         [](JsonReader& r, Description& d) { return ReadList(r, d.candidates, ReadCandidateInfo); }},
    }};
    return ReadRecord(in, "Description", kFields, out);
}

Status ReadInterfaces(JsonReader& in, std::vector<Interface>& out)
{
    // The only top-level value here that is a list and not a record, so its failures outside an
    // element's fields carry no field name.
    return ReadList(in, out, ReadInterface);
}

// Lower-cases one UTF-8 text for the type names; no value for text that is not UTF-8 or holds a character that
// cannot be part of a name (only ASCII letters and the Kelvin sign can lower-case to their letters).
std::optional<std::string> LowerName(std::string_view text)
{
    std::string lower;
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // ASCII characters other than capitals pass through unchanged, so a digit or a space
        // simply makes the later comparison fail.
        if (c < 0x80) {
            lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        } else if (text.substr(i, 3) == "\xE2\x84\xAA") { // U+212A KELVIN SIGN
            lower += 'k';
            // The sign takes three bytes: two are skipped here and the loop's own step skips the
            // third. Among the type names only "desktop" has a "k" for it to match. A sequence cut
            // short at the end of the text compares unequal and gives no value.
            i += 2;
        } else {
            return std::nullopt;
        }
    }
    return lower;
}

} // namespace

RecordResult<CapabilitiesResponse> ReadCapabilitiesResponse(const uint8_t* data, size_t length)
{
    return ReadWhole(data, length, ReadCapabilities);
}

RecordResult<ResolveResponse> ReadResolveResponse(const uint8_t* data, size_t length)
{
    return ReadWhole(data, length, ReadResolve);
}

RecordResult<ErrorResponseBody> ReadErrorResponseBody(const uint8_t* data, size_t length)
{
    return ReadWhole(data, length, ReadErrorBody);
}

RecordResult<RelayServerList> ReadRelayServerList(const uint8_t* data, size_t length)
{
    return ReadWhole(data, length, ReadRelays);
}

RecordResult<CandidateList> ReadCandidateList(const uint8_t* data, size_t length)
{
    return ReadWhole(data, length, ReadCandidates);
}

RecordResult<Description> ReadDescription(const uint8_t* data, size_t length)
{
    return ReadWhole(data, length, ReadDescriptionRecord);
}

RecordResult<std::vector<Interface>> ReadInterfaceList(const uint8_t* data, size_t length)
{
    return ReadWhole(data, length, ReadInterfaces);
}

std::string WriteResolveRequest(const ResolveRequest& request)
{
    JsonWriter out(false);
    out.BeginObject();
    // Exactly one key is written, chosen by the alternative the variant holds. The last branch
    // uses std::get, which throws for any other alternative, so a new kind of target needs a
    // branch of its own.
    if (const auto* alias = std::get_if<ResolveByAlias>(&request.target)) {
        out.Key("alias");
        out.String(alias->alias);
    } else if (const auto* peer = std::get_if<ResolveByPeerId>(&request.target)) {
        out.Key("peer_id");
        out.String(peer->peer_id.to_string());
    } else {
        out.Key("zorv_id");
        out.Unsigned(std::get<ResolveByZorvId>(request.target).zorv_id);
    }
    out.EndObject();
    return out.Take();
}

std::string WriteRegisterBody(const RegisterBody& body)
{
    JsonWriter out(false);
    out.BeginObject();
    out.Key("machine_name");
    out.String(body.machine_name);
    // The key tells the two forms apart: "client_type" for a client, "server_type" for a host. The
    // domain fields exist for hosts only.
    if (const auto* client = std::get_if<ClientRegistration>(&body.form)) {
        out.Key("client_type");
        out.String(ClientTypeName(client->client_type));
    } else {
        const HostRegistration& host = std::get<HostRegistration>(body.form);
        out.Key("server_type");
        out.String(ServerTypeName(host.server_type));
        // An unset domain is left out altogether rather than written as null; a set but empty one
        // is written as an empty string.
        if (host.user_domain) {
            out.Key("user_domain");
            out.String(*host.user_domain);
        }
        if (host.user_dns_domain) {
            out.Key("user_dns_domain");
            out.String(*host.user_dns_domain);
        }
    }
    out.EndObject();
    return out.Take();
}

std::string WriteDescription(const Description& description)
{
    JsonWriter out(true);
    out.BeginObject();
    out.Key("id");
    out.String(description.id.to_string());
    out.Key("role");
    out.String(description.role);
    out.Key("version");
    out.Unsigned(description.version);
    // Without candidates the key is left out instead of holding an empty array.
    // ReadDescriptionRecord requires the key, so the written and the read form are not mirror
    // images in this case.
    if (!description.candidates.empty()) {
        out.Key("candidates");
        out.BeginArray();
        for (const CandidateInfo& candidate : description.candidates) {
            out.BeginObject();
            out.Key("id");
            out.String(candidate.id.to_string());
            out.Key("url");
            out.String(candidate.url);
            out.EndObject();
        }
        out.EndArray();
    }
    out.EndObject();
    return out.Take();
}

const char* ClientTypeName(ClientType type)
{
    // There is no default label, so a compiler can warn about an enumerator without a case. A
    // value outside the enum falls through to the "Desktop" below.
    switch (type) {
    case ClientType::Desktop: return "Desktop";
    case ClientType::Mobile: return "Mobile";
    case ClientType::Browser: return "Browser";
    }
    return "Desktop";
}

const char* ServerTypeName(ServerType type)
{
    // As in ClientTypeName, each enumerator needs a case, and a value outside the enum falls
    // through to "Unattended".
    switch (type) {
    case ServerType::Unattended: return "Unattended";
    case ServerType::Standalone: return "Standalone";
    }
    return "Unattended";
}

std::optional<ClientType> ClientTypeFromText(std::string_view text)
{
    // Makes the match independent of case, so "DESKTOP" and the "Desktop" of ClientTypeName both
    // give the same type. When LowerName has no value, each comparison with a text is false and
    // the result is nothing.
    const std::optional<std::string> lower = LowerName(text);
    if (lower == "desktop")
        return ClientType::Desktop;
    if (lower == "mobile")
        return ClientType::Mobile;
    if (lower == "browser")
        return ClientType::Browser;
    return std::nullopt;
}

std::optional<ServerType> ServerTypeFromText(std::string_view text)
{
    // The whole text must match: "standalone " with a trailing space gives nothing, since
    // LowerName trims nothing.
    const std::optional<std::string> lower = LowerName(text);
    if (lower == "unattended")
        return ServerType::Unattended;
    if (lower == "standalone")
        return ServerType::Standalone;
    return std::nullopt;
}

} // namespace vaz
