// The broker and relay records: for each record a table of texts that read (with the record they give) and texts
// that fail (with the failure's kind and field); the reading rules shared by all readers; the golden texts of both
// writing layouts; round trips; and the written texts checked against Python's json and uuid modules.
#include "core/vaz/records.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "tool_run.h"

namespace {

using namespace vaz;

// Must stay in lower case with hyphens: it is also the expected output wherever a UUID is written
// back, for instance after an upper-case or hyphenless form was read.
const char* const kId1 = "67e55044-10b1-426f-9247-bb680e5fe0c8";
const char* const kId2 = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

// The text must be a valid UUID, since the parse result is dereferenced unchecked. Malformed UUIDs
// therefore go into the JSON texts of the tables and not through this helper.
Uuid U(const char* text)
{
    return *Uuid::parse(text);
}

// Passes the string as bytes with its own length, so a text with an embedded zero reaches the
// reader whole.
template <typename R> RecordResult<R> ReadText(RecordResult<R> (*reader)(const uint8_t*, size_t), const std::string& text)
{
    return reader(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// One row: a text and either the record it reads as or the failure it gives.
template <typename R> struct Row {
    // Also serves as the trace label, so a failure inside the loop shows which row it came from.
    std::string text;
    std::optional<R> expected;                          // the record, when the text reads
    RecordErrorKind kind = RecordErrorKind::Syntax;     // the failure otherwise
    // Compared exactly even when left out: a row without a field requires that the failure names
    // none.
    std::string field = {};                             // the key the failure names, if any
    // Searched for as a substring. The empty default is found at position 0 of any message, so
    // such rows put no demand on the wording.
    std::string message = {};                           // a part of the failure's message, if given
};

// Reads each row's text and checks either the record or the failure. The ASSERT lines return from
// this function, so a row with the wrong outcome ends its table, while a failed EXPECT lets the
// later rows run.
template <typename R>
void RunTable(RecordResult<R> (*reader)(const uint8_t*, size_t), const std::vector<Row<R>>& rows)
{
    for (const Row<R>& row : rows) {
        SCOPED_TRACE(row.text);
        const RecordResult<R> result = ReadText(reader, row.text);
        if (row.expected) {
            // Has to stop here on failure, because the next line takes the value, which exists
            // only after a successful read.
            ASSERT_TRUE(result) << result.error().message;
            EXPECT_TRUE(result.value() == *row.expected);
            // The checks below look at the error, which a row that reads does not have.
            continue;
        }
        ASSERT_FALSE(result);
        // Cast to int so that a mismatch prints as two plain numbers, to be looked up in the
        // enum's order.
        EXPECT_EQ(static_cast<int>(result.error().kind), static_cast<int>(row.kind)) << result.error().message;
        EXPECT_EQ(result.error().field, row.field) << result.error().message;
        EXPECT_NE(result.error().message.find(row.message), std::string::npos) << result.error().message;
    }
}

// Builds balanced, empty arrays that are well-formed JSON at any depth: Nested(3) gives "[[[]]]".
// A refusal can then come only from the depth and not from the syntax.
std::string Nested(int depth)
{
    return std::string(static_cast<size_t>(depth), '[') + std::string(static_cast<size_t>(depth), ']');
}

using K = RecordErrorKind;

TEST(CapabilitiesResponseRead, KeysTypesRangesAndTheBrandingPair)
{
    const CapabilitiesResponse plain{3, true, 1700000000, std::nullopt};
    const CapabilitiesResponse branded{3, false, -5, BrandingInfo{"https://b.example/a.zip", "ab12"}};
    // Has no braces, so that a row can append further keys before it closes the object.
    const std::string base = R"("vaz_version":3,"login_required":true,"unix_timestamp":1700000000)";
    // When several keys are missing, the first in the order vaz_version, login_required,
    // unix_timestamp is named. The numeric rows separate wrong value from wrong type: 4294967296
    // is one above the 32-bit range and gives InvalidValue, while 3.0 and 3e0 are not integers and
    // give InvalidType. The two ends of the timestamp differ: one above INT64_MAX is InvalidValue,
    // one below INT64_MIN is InvalidType. For nesting, 1 + 126 = 127 levels read and 1 + 127 = 128
    // do not.
    RunTable<CapabilitiesResponse>(ReadCapabilitiesResponse, {
        {"{" + base + "}", plain},
        {R"({"unix_timestamp":1700000000,"login_required":true,"vaz_version":3,"other":{"a":[1,2]}})", plain},
        {R"({"vaz_version":3,"login_required":false,"unix_timestamp":-5,"branding_url":"https://b.example/a.zip",)"
         R"("branding_hash":"ab12"})", branded},
        // A malformed branding pair is no failure: the record then has none.
        {"{" + base + R"(,"branding_url":"u"})", plain},
        {"{" + base + R"(,"branding_url":"u","branding_hash":5})", plain},
        {"{" + base + R"(,"branding_url":"u","branding_url":"v","branding_hash":"h"})", plain},
        {"{" + base + R"(,"branding_url":null,"branding_hash":"h"})", plain},
        {R"({"vaz_version":4294967295,"login_required":true,"unix_timestamp":-9223372036854775808})",
         CapabilitiesResponse{4294967295u, true, INT64_MIN, std::nullopt}},
        {R"({"vaz_version":0,"login_required":true,"unix_timestamp":9223372036854775807})",
         CapabilitiesResponse{0, true, INT64_MAX, std::nullopt}},
        // Only the object form.
        {R"([3,true,1700000000])", std::nullopt, K::InvalidType, "", "struct CapabilitiesResponse"},
        {R"({"vaz_version":3,"unix_timestamp":1})", std::nullopt, K::MissingField, "login_required"},
        {R"({"vaz_version":3})", std::nullopt, K::MissingField, "login_required", "missing field `login_required`"},
        {R"({"login_required":true})", std::nullopt, K::MissingField, "vaz_version"},
        {"{" + base + R"(,"vaz_version":3})", std::nullopt, K::DuplicateField, "vaz_version"},
        {R"({"vaz_version":-1,"login_required":true,"unix_timestamp":1})", std::nullopt, K::InvalidValue, "vaz_version"},
        {R"({"vaz_version":4294967296,"login_required":true,"unix_timestamp":1})", std::nullopt, K::InvalidValue,
         "vaz_version"},
        {R"({"vaz_version":3.0,"login_required":true,"unix_timestamp":1})", std::nullopt, K::InvalidType, "vaz_version"},
        {R"({"vaz_version":3e0,"login_required":true,"unix_timestamp":1})", std::nullopt, K::InvalidType, "vaz_version"},
        {R"({"vaz_version":-0,"login_required":true,"unix_timestamp":1})", std::nullopt, K::InvalidValue, "vaz_version"},
        {R"({"vaz_version":"3","login_required":true,"unix_timestamp":1})", std::nullopt, K::InvalidType, "vaz_version"},
        {R"({"vaz_version":3,"login_required":1,"unix_timestamp":1})", std::nullopt, K::InvalidType, "login_required"},
        {R"({"vaz_version":3,"login_required":true,"unix_timestamp":9223372036854775808})", std::nullopt,
         K::InvalidValue, "unix_timestamp"},
        {R"({"vaz_version":3,"login_required":true,"unix_timestamp":-9223372036854775809})", std::nullopt,
         K::InvalidType, "unix_timestamp"},
        // Kept keys are held to the nesting limit: the object counts one, 126 more may open.
        {"{" + base + R"(,"x":)" + Nested(126) + "}", plain},
        {"{" + base + R"(,"x":)" + Nested(127) + "}", std::nullopt, K::RecursionLimit},
        {"{" + base + R"(,"x":)" + Nested(200) + "}", std::nullopt, K::RecursionLimit},
    });
}

TEST(ResolveResponseRead, KeysAndForms)
{
    const ResolveResponse resolved{U(kId1), 42};
    // The record may also be an array with the values in field order. Too few elements give
    // InvalidLength, but one too many gives TrailingCharacters, as the reader stops after the
    // second element and then expects the closing bracket. Unlike the capabilities record, 200
    // levels under an unknown key are accepted here.
    RunTable<ResolveResponse>(ReadResolveResponse, {
        {std::string(R"({"peer_id":")") + kId1 + R"(","zorv_id":42})", resolved},
        {std::string(R"({"alias":"desk","zorv_id":42,"peer_id":")") + kId1 + R"("})", resolved},
        {std::string(R"([")") + kId1 + R"(",42])", resolved},
        // Unknown keys are passed over at any depth.
        {std::string(R"({"x":)") + Nested(200) + R"(,"peer_id":")" + kId1 + R"(","zorv_id":42})", resolved},
        {std::string(R"({"peer_id":")") + kId1 + R"("})", std::nullopt, K::MissingField, "zorv_id"},
        {R"({"zorv_id":42})", std::nullopt, K::MissingField, "peer_id"},
        {std::string(R"([")") + kId1 + R"("])", std::nullopt, K::InvalidLength, "",
         "expected struct ResolveResponse with 2 elements"},
        {std::string(R"([")") + kId1 + R"(",42,1])", std::nullopt, K::TrailingCharacters},
        {R"([])", std::nullopt, K::InvalidLength},
        {std::string(R"({"peer_id":")") + kId1 + R"(","zorv_id":-1})", std::nullopt, K::InvalidValue, "zorv_id"},
        {std::string(R"({"peer_id":")") + kId1 + R"(","zorv_id":null})", std::nullopt, K::InvalidType, "zorv_id"},
        {R"({"peer_id":42,"zorv_id":42})", std::nullopt, K::InvalidType, "peer_id"},
        {R"("text")", std::nullopt, K::InvalidType, "", "struct ResolveResponse"},
    });
}

// Shows which spellings of a UUID a reader takes, with peer_id standing for the UUID fields of the
// other records.
TEST(UuidFieldRead, TextForms)
{
    struct Case {
        const char* text;
        bool reads;
    };
    // The refused texts are the form in braces, one with 31 hex digits instead of 32, one with an
    // underscore in place of the last hyphen, and the empty string.
    const Case cases[] = {
        {"67e55044-10b1-426f-9247-bb680e5fe0c8", true},
        {"67E55044-10B1-426F-9247-BB680E5FE0C8", true},
        {"67e5504410b1426f9247bb680e5fe0c8", true},
        {"urn:uuid:67E55044-10B1-426F-9247-BB680E5FE0C8", true},
        {"{67e55044-10b1-426f-9247-bb680e5fe0c8}", false},
        {"67e55044-10b1-426f-9247-bb680e5fe0c", false},
        {"67e55044-10b1-426f-9247_bb680e5fe0c8", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto result = ReadText(ReadResolveResponse, std::string(R"({"zorv_id":1,"peer_id":")") + c.text + "\"}");
        // Must be an ASSERT: the branches below use either the record or the error, and only the
        // expected one may be touched.
        ASSERT_EQ(static_cast<bool>(result), c.reads);
        if (c.reads) {
            // Every accepted spelling comes back as the same lower-case text with hyphens, so the
            // input's form is not kept.
            EXPECT_EQ(result->peer_id.to_string(), kId1);
        } else {
            // A string that is no UUID is a wrong value. A number in the same place is a wrong
            // type, as the peer_id 42 row of ResolveResponseRead shows.
            EXPECT_EQ(result.error().kind, K::InvalidValue);
            EXPECT_EQ(result.error().field, "peer_id");
        }
    }
}

TEST(ErrorResponseBodyRead, ProblemDetails)
{
    // Spells the problem type out as text, while the expected record takes it from the constant,
    // so changing the constant's value alone makes these rows fail.
    const std::string head = R"("type":"/drex/problems/resource-already-exists","title":"t","status":409,"detail":"d")";
    const ErrorResponseBody bare{std::string(kProblemResourceAlreadyExists), "t", 409, "d", std::nullopt};
    ErrorResponseBody empty = bare;
    // Makes the list present but empty. This has to differ from the absent list in "bare", since
    // "[]" reads as the former and null or a missing key as the latter.
    empty.invalid_params.emplace();
    ErrorResponseBody listed = bare;
    listed.invalid_params = std::vector<InvalidParam>{{"machine_name", "too long"}, {"a", "b"}};
    // In the object form invalid_params may be left out, but the array form needs all five
    // elements, with null for no list. The status is held to 16 bits: 65535 reads and 70000 does
    // not. Inside the list, a missing key is reported under its own name, "reason", while an
    // element of the wrong type is reported under the list's key.
    RunTable<ErrorResponseBody>(ReadErrorResponseBody, {
        {"{" + head + "}", bare},
        {"{" + head + R"(,"invalid_params":null})", bare},
        {"{" + head + R"(,"invalid_params":[]})", empty},
        {"{" + head + R"(,"invalid_params":[{"reason":"too long","name":"machine_name"},["a","b"]],"extra":1})",
         listed},
        {R"(["/drex/problems/resource-already-exists","t",409,"d",null])", bare},
        {R"(["/drex/problems/resource-already-exists","t",409,"d"])", std::nullopt, K::InvalidLength, "",
         "with 5 elements"},
        {R"({"type":"x","title":"t","status":70000,"detail":"d"})", std::nullopt, K::InvalidValue, "status"},
        {R"({"type":"x","title":"t","status":65535,"detail":"d"})",
         ErrorResponseBody{"x", "t", 65535, "d", std::nullopt}},
        {R"({"type":"x","title":"t","status":404})", std::nullopt, K::MissingField, "detail"},
        {R"({"title":"t","status":404,"detail":"d"})", std::nullopt, K::MissingField, "type"},
        {"{" + head + R"(,"invalid_params":{}})", std::nullopt, K::InvalidType, "invalid_params"},
        {"{" + head + R"(,"invalid_params":[{"name":"n"}]})", std::nullopt, K::MissingField, "reason"},
        {"{" + head + R"(,"invalid_params":[5]})", std::nullopt, K::InvalidType, "invalid_params",
         "struct InvalidParam"},
        {"{" + head + R"(,"title":"again"})", std::nullopt, K::DuplicateField, "title"},
    });
}

TEST(RelayServerListRead, Relays)
{
    const RelayServerList two{U(kId1), {{"https://relay1.example"}, {"https://relay2.example:8443"}}};
    // A relay may be an object, whose unknown keys such as "region" are passed over, or an array
    // holding just the URL. The list may be empty, but its key must be there and null does not
    // stand for an empty list.
    RunTable<RelayServerList>(ReadRelayServerList, {
        {std::string(R"({"id":")") + kId1 +
             R"(","relays":[{"url":"https://relay1.example","region":"eu"},["https://relay2.example:8443"]]})",
         two},
        {std::string(R"({"relays":[],"id":")") + kId1 + R"("})", RelayServerList{U(kId1), {}}},
        {std::string(R"({"id":")") + kId1 + R"("})", std::nullopt, K::MissingField, "relays"},
        {std::string(R"({"id":")") + kId1 + R"(","relays":[{}]})", std::nullopt, K::MissingField, "url"},
        {std::string(R"({"id":")") + kId1 + R"(","relays":[{"url":1}]})", std::nullopt, K::InvalidType, "url"},
        {std::string(R"({"id":")") + kId1 + R"(","relays":null})", std::nullopt, K::InvalidType, "relays"},
        {R"({"id":"nope","relays":[]})", std::nullopt, K::InvalidValue, "id"},
    });
}

TEST(CandidateListRead, Candidates)
{
    const CandidateList hosts{U(kId1), {{U(kId2), "tcp://192.0.2.7:4489"}}};
    // The text of the single candidate in "hosts", shared by the object and the array form of the
    // outer record.
    const std::string one = std::string(R"({"id":")") + kId2 + R"(","url":"tcp://192.0.2.7:4489"})";
    // The key "id" occurs in both the list and its candidates. Repeats are counted per object: the
    // first row reads with one "id" at each level, and the last fails because one candidate has
    // two. A candidate array that is too short is reported under "candidates", whereas the same
    // failure in an outermost array names no field.
    RunTable<CandidateList>(ReadCandidateList, {
        // As the local server writes it: compact, "id" first.
        {std::string(R"({"id":")") + kId1 + R"(","candidates":[)" + one + "]}", hosts},
        {std::string(R"({"candidates":[[")") + kId2 + R"(","tcp://192.0.2.7:4489"]],"id":")" + kId1 + "\"}", hosts},
        {std::string(R"([")") + kId1 + R"(",[)" + one + "]]", hosts},
        {std::string(R"({"id":")") + kId1 + R"("})", std::nullopt, K::MissingField, "candidates"},
        {std::string(R"({"id":")") + kId1 + R"(","candidates":[[")" + kId2 + R"("]]})", std::nullopt,
         K::InvalidLength, "candidates", "expected struct CandidateInfo with 2 elements"},
        {std::string(R"({"id":")") + kId1 + R"(","candidates":["x"]})", std::nullopt, K::InvalidType, "candidates",
         "expected struct CandidateInfo"},
        {std::string(R"({"id":")") + kId1 + R"(","candidates":[{"url":"u"}]})", std::nullopt, K::MissingField, "id"},
        {std::string(R"({"id":")") + kId1 + R"(","candidates":[{"id":")" + kId2 + R"(","id":")" + kId2 + R"("}]})",
         std::nullopt, K::DuplicateField, "id"},
    });
}

TEST(DescriptionRead, OfferAndAnswer)
{
    const Description offer{U(kId1), "client", 1, {{U(kId2), "tcp://10.0.0.1:4489"}}};
    const std::string candidates = std::string(R"("candidates":[{"id":")") + kId2 + R"(","url":"tcp://10.0.0.1:4489"}])";
    // The role is free text, so "Relay-X" reads with its letter case kept. The version is an
    // unsigned 32-bit number: 4294967295 reads, 4294967296 is a wrong value and 1.5 a wrong type.
    RunTable<Description>(ReadDescription, {
        {std::string(R"({"id":")") + kId1 + R"(","role":"client","version":1,)" + candidates + "}", offer},
        {std::string(R"({"version":4294967295,"role":"Relay-X","id":")") + kId1 + R"(","candidates":[]})",
         Description{U(kId1), "Relay-X", 4294967295u, {}}},
        {std::string(R"([")") + kId1 + R"(","server",2,[]])", Description{U(kId1), "server", 2, {}}},
        {std::string(R"({"id":")") + kId1 + R"(","role":"client","version":1})", std::nullopt, K::MissingField,
         "candidates"},
        {std::string(R"({"id":")") + kId1 + R"(","role":"client","version":4294967296,"candidates":[]})",
         std::nullopt, K::InvalidValue, "version"},
        {std::string(R"({"id":")") + kId1 + R"(","role":7,"version":1,"candidates":[]})", std::nullopt,
         K::InvalidType, "role"},
        {std::string(R"({"id":")") + kId1 + R"(","role":"client","version":1.5,"candidates":[]})", std::nullopt,
         K::InvalidType, "version"},
        {std::string(R"([")") + kId1 + R"(","server",2])", std::nullopt, K::InvalidLength, "",
         "expected struct Description with 4 elements"},
    });
}

TEST(InterfaceListRead, Interfaces)
{
    // The four flags stand in the order up, loopback, broadcast, multicast. The array form relies
    // on this order, having no keys to tell them apart.
    const Interface lo{"127.0.0.1", "127.255.255.255", "255.0.0.0", true, true, false, false};
    const Interface eth{"192.0.2.7", "192.0.2.255", "255.255.255.0", true, false, true, true};
    const std::string loText = R"({"address":"127.0.0.1","broadcast":"127.255.255.255","netmask":"255.0.0.0",)"
                               R"("iff_up":true,"iff_loopback":true,"iff_broadcast":false,"iff_multicast":false})";
    // The outermost value is itself a list, so a single interface without brackets is refused. In
    // the array form a bad element is still named by its key: "no" in seventh place is reported as
    // iff_multicast. Six elements give a length failure that names no field.
    RunTable<std::vector<Interface>>(ReadInterfaceList, {
        {"[" + loText + R"(,["192.0.2.7","192.0.2.255","255.255.255.0",true,false,true,true]])",
         std::vector<Interface>{lo, eth}},
        {"[]", std::vector<Interface>{}},
        {loText, std::nullopt, K::InvalidType, "", "expected a sequence"},
        {R"([{"address":"127.0.0.1","broadcast":"b","netmask":"n","iff_up":true,"iff_loopback":true,)"
         R"("iff_broadcast":false}])", std::nullopt, K::MissingField, "iff_multicast"},
        {R"([["a","b","n",true,true,false,"no"]])", std::nullopt, K::InvalidType, "iff_multicast"},
        {R"([["a","b","n",true,true,false]])", std::nullopt, K::InvalidLength, "", "with 7 elements"},
    });
}

// The rules every reader shares: what may stand around the record, malformed JSON, strings, size.
TEST(RecordRead, TextAroundTheRecordStringsAndSize)
{
    // A valid record that the rows spoil in one place at a time, so that each failure has a single
    // cause.
    const std::string record = std::string(R"({"peer_id":")") + kId1 + R"(","zorv_id":42})";
    const ResolveResponse resolved{U(kId1), 42};
    // Only space, tab, carriage return and line feed may surround the record. A form feed after it
    // is trailing text, and a byte order mark before it is a syntax error. Text that breaks off
    // gives EndOfInput. The strings under "x" are an unknown escape, a lone surrogate escape, a
    // raw control character, a lead byte without its continuation byte, and a surrogate encoded as
    // UTF-8. All are refused although the key is unknown.
    RunTable<ResolveResponse>(ReadResolveResponse, {
        {" \t\r\n" + record + " \r\n\t ", resolved},
        {record + " {}", std::nullopt, K::TrailingCharacters},
        {record + ",", std::nullopt, K::TrailingCharacters},
        {record + "x", std::nullopt, K::TrailingCharacters},
        {record + "\f", std::nullopt, K::TrailingCharacters},
        {"\xEF\xBB\xBF" + record, std::nullopt, K::Syntax},
        {"", std::nullopt, K::EndOfInput},
        {"   ", std::nullopt, K::EndOfInput},
        {record.substr(0, record.size() - 1), std::nullopt, K::EndOfInput},
        {std::string(R"({"peer_id":")") + kId1, std::nullopt, K::EndOfInput},
        {"{\"zorv_id\":42,", std::nullopt, K::EndOfInput},
        // Record failures come in text order: the first one wins over a later malformed part.
        {R"({"zorv_id":-1,)", std::nullopt, K::InvalidValue, "zorv_id"},
        {std::string(R"({"peer_id":")") + kId1 + R"(","zorv_id":042})", std::nullopt, K::Syntax},
        {R"({"zorv_id":42 /* comment */})", std::nullopt, K::Syntax},
        {R"({'zorv_id':42})", std::nullopt, K::Syntax},
        // Escapes in keys are decoded before the key is looked up; unknown keys still need well-formed values.
        {std::string(R"({"peer\u005fid":")") + kId1 + R"(","zorv_id":42})", resolved},
        {std::string(R"({"x":"\q","peer_id":")") + kId1 + R"(","zorv_id":42})", std::nullopt, K::Syntax},
        {std::string(R"({"x":"\ud800","peer_id":")") + kId1 + R"(","zorv_id":42})", std::nullopt, K::Syntax},
        {std::string("{\"x\":\"a\x01\",\"peer_id\":\"") + kId1 + R"(","zorv_id":42})", std::nullopt, K::Syntax},
        {std::string("{\"x\":\"\xC3\x28\",\"peer_id\":\"") + kId1 + R"(","zorv_id":42})", std::nullopt, K::Syntax},
        {std::string("{\"x\":\"\xED\xA0\x80\",\"peer_id\":\"") + kId1 + R"(","zorv_id":42})", std::nullopt, K::Syntax},
        {std::string(R"({"x":[1,}],"peer_id":")") + kId1 + R"(","zorv_id":42})", std::nullopt, K::Syntax},
    });
    // The text of a record is read as bytes with a length: no terminating zero, an embedded zero is no end.
    const std::string withZero = record + std::string(1, '\0');
    EXPECT_EQ(ReadText(ReadResolveResponse, withZero).error().kind, K::TrailingCharacters);
    const std::vector<uint8_t> bytes(record.begin(), record.end());
    EXPECT_TRUE(ReadResolveResponse(bytes.data(), bytes.size()));
    // A null pointer with length 0 counts as empty text and gives the same failure as "".
    EXPECT_EQ(ReadResolveResponse(nullptr, 0).error().kind, K::EndOfInput);

    std::string padded = record;
    // Fills up with spaces, which are allowed after the record, to exactly the limit. The limit
    // itself is therefore still accepted.
    padded.resize(kMaxRecordText, ' ');
    EXPECT_TRUE(ReadText(ReadResolveResponse, padded));
    // One more space is the only change, so the failure below can come only from the size.
    padded += ' ';
    EXPECT_EQ(ReadText(ReadResolveResponse, padded).error().kind, K::TooLarge);
}

// Checks that escapes are decoded to UTF-8 bytes and that an escaped zero neither ends nor
// shortens the string.
TEST(RecordRead, DecodedStringsKeepTheirCharacters)
{
    const std::string text = std::string(R"({"id":")") + kId1 +
                             R"(","role":"a\"b\\c\/d\n\u00e9\ud83d\ude00\u0000","version":1,"candidates":[]})";
    const auto result = ReadText(ReadDescription, text);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->role, std::string("a\"b\\c/d\n\xC3\xA9\xF0\x9F\x98\x80") + std::string(1, '\0'));
}

// The kind of request chosen decides the one key that is written.
TEST(ResolveRequestWrite, OneKeyCompact)
{
    EXPECT_EQ(WriteResolveRequest({ResolveByAlias{"my desk"}}), R"({"alias":"my desk"})");
    // Given in upper case and expected in lower case, so the written form does not depend on how
    // the UUID was entered.
    EXPECT_EQ(WriteResolveRequest({ResolveByPeerId{U("67E55044-10B1-426F-9247-BB680E5FE0C8")}}),
              std::string(R"({"peer_id":")") + kId1 + "\"}");
    EXPECT_EQ(WriteResolveRequest({ResolveByZorvId{4294967295u}}), R"({"zorv_id":4294967295})");
}

// The kind of registration decides between the client_type and server_type keys. The order of the
// keys is fixed too, as whole texts are compared.
TEST(RegisterBodyWrite, ClientAndHostForms)
{
    struct Case {
        RegisterBody body;
        const char* golden;
    };
    // An absent domain leaves its key out, and each of the two domains does so independently. An
    // empty domain is not the same as an absent one: it is written as "user_domain":"". In the
    // last case the quote and the tab are escaped but the accented letter stays as its UTF-8
    // bytes.
    const Case cases[] = {
        {{"pc-1", ClientRegistration{ClientType::Desktop}}, R"({"machine_name":"pc-1","client_type":"Desktop"})"},
        {{"m", ClientRegistration{ClientType::Mobile}}, R"({"machine_name":"m","client_type":"Mobile"})"},
        {{"b", ClientRegistration{ClientType::Browser}}, R"({"machine_name":"b","client_type":"Browser"})"},
        {{"srv", HostRegistration{ServerType::Unattended, std::nullopt, std::nullopt}},
         R"({"machine_name":"srv","server_type":"Unattended"})"},
        {{"srv", HostRegistration{ServerType::Standalone, "CORP", "corp.example.com"}},
         R"({"machine_name":"srv","server_type":"Standalone","user_domain":"CORP","user_dns_domain":"corp.example.com"})"},
        {{"srv", HostRegistration{ServerType::Standalone, std::nullopt, "corp.example.com"}},
         R"({"machine_name":"srv","server_type":"Standalone","user_dns_domain":"corp.example.com"})"},
        {{"srv", HostRegistration{ServerType::Unattended, "", std::nullopt}},
         R"({"machine_name":"srv","server_type":"Unattended","user_domain":""})"},
        {{"a\"b\tc\xC3\xA9", ClientRegistration{ClientType::Desktop}},
         "{\"machine_name\":\"a\\\"b\\tc\xC3\xA9\",\"client_type\":\"Desktop\"}"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(WriteRegisterBody(c.body), c.golden);
}

// Uses the alias of a resolve request to carry each text through the string writer.
TEST(TextWrite, Escapes)
{
    struct Case {
        std::string text;
        std::string written;
    };
    // Control characters without a short escape get four lower-case hex digits, while 7F and
    // characters beyond ASCII pass unchanged. For broken UTF-8, E2 82 is the start of a valid
    // character cut short, so it becomes one U+FFFD. In ED A0 80 the byte A0 may not follow ED, so
    // each of the three bytes is replaced separately. F4 90 80 80 lies above U+10FFFF and gives
    // four. Some literals are split so that a following letter is not taken as part of the hex
    // escape.
    const Case cases[] = {
        {"plain /", "plain /"},
        {"\"\\", "\\\"\\\\"},
        {"\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
        {std::string(1, '\0') + "\x01\x0b\x1f", "\\u0000\\u0001\\u000b\\u001f"},
        {"\x7f \xE2\x80\xA8 \xF0\x9F\x98\x80", "\x7f \xE2\x80\xA8 \xF0\x9F\x98\x80"},
        // Not UTF-8: one U+FFFD per maximal bad subpart.
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        {"\xE2\x82", "\xEF\xBF\xBD"},
        {"\xE2\x82" "A", "\xEF\xBF\xBD" "A"},
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(WriteResolveRequest({ResolveByAlias{c.text}}), "{\"alias\":\"" + c.written + "\"}");
}

TEST(DescriptionWrite, IndentedLayoutAndRoundTrip)
{
    // The second candidate has the same id as the description itself, which neither the writer nor
    // the reader objects to.
    const Description offer{U(kId1), "server", 3,
                            {{U(kId2), "tcp://192.0.2.7:4489"}, {U(kId1), "relay+tls://relay.example:443"}}};
    // Each level is indented by two spaces, a colon is followed by one space, and no line break
    // follows the last brace.
    const std::string golden = std::string("{\n"
                                           "  \"id\": \"") + kId1 + "\",\n"
                               "  \"role\": \"server\",\n"
                               "  \"version\": 3,\n"
                               "  \"candidates\": [\n"
                               "    {\n"
                               "      \"id\": \"" + kId2 + "\",\n"
                               "      \"url\": \"tcp://192.0.2.7:4489\"\n"
                               "    },\n"
                               "    {\n"
                               "      \"id\": \"" + kId1 + "\",\n"
                               "      \"url\": \"relay+tls://relay.example:443\"\n"
                               "    }\n"
                               "  ]\n"
                               "}";
    EXPECT_EQ(WriteDescription(offer), golden);
    // Reads the golden text and not the writer's output, so the reader is checked even if the
    // writer's layout has changed.
    const auto back = ReadText(ReadDescription, golden);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_TRUE(back.value() == offer);

    // Without candidates the key is left out, and such a text does not read back (the reader requires it).
    const Description bare{U(kId1), "client", 1, {}};
    // With no candidates the version is the last member, so no comma may follow it.
    const std::string bareText = std::string("{\n  \"id\": \"") + kId1 +
                                 "\",\n  \"role\": \"client\",\n  \"version\": 1\n}";
    EXPECT_EQ(WriteDescription(bare), bareText);
    EXPECT_EQ(ReadText(ReadDescription, bareText).error().field, "candidates");
}

// Matching ignores letter case beyond ASCII too, but the whole text must match: spaces and line
// breaks are not trimmed, and a beginning such as "desk" is not enough.
TEST(TypeFromText, ClientAndServerTypes)
{
    struct Case {
        const char* text;
        std::optional<ClientType> client;
        std::optional<ServerType> server;
    };
    const Case cases[] = {
        {"desktop", ClientType::Desktop, std::nullopt},
        {"DESKTOP", ClientType::Desktop, std::nullopt},
        {"Desktop", ClientType::Desktop, std::nullopt},
        {"DES\xE2\x84\xAATOP", ClientType::Desktop, std::nullopt}, // the Kelvin sign lower-cases to k
        {"mObIlE", ClientType::Mobile, std::nullopt},
        {"BROWSER", ClientType::Browser, std::nullopt},
        {"desktop ", std::nullopt, std::nullopt},
        {" desktop", std::nullopt, std::nullopt},
        {"desk", std::nullopt, std::nullopt},
        {"MOB\xC4\xB0LE", std::nullopt, std::nullopt}, // capital I with dot lower-cases to two characters
        {"", std::nullopt, std::nullopt},
        {"Unattended", std::nullopt, ServerType::Unattended},
        {"STANDALONE", std::nullopt, ServerType::Standalone},
        {"standalone\n", std::nullopt, std::nullopt},
        {"\xFF", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Both functions get every text, so a client name must also fail as a server name, and the
        // other way round.
        EXPECT_EQ(ClientTypeFromText(c.text), c.client);
        EXPECT_EQ(ServerTypeFromText(c.text), c.server);
    }
    // The names come back in the capitalised spelling that the register body uses, not in the form
    // used for matching.
    EXPECT_STREQ(ClientTypeName(ClientType::Mobile), "Mobile");
    EXPECT_STREQ(ServerTypeName(ServerType::Standalone), "Standalone");
}

// Python's json module reads each written text and, dumped again in the same layout, gives the same bytes; its
// uuid module reads every UUID written and gives it back in the same text.
TEST(RecordWrite, AgreesWithPythonJsonAndUuid)
{
    // Joins the hard cases for a string writer: a quote, a backslash, control characters,
    // characters of two, three and four bytes, a slash, and a final zero, which has to be appended
    // separately from the literal.
    const std::string odd = std::string("n\"a\\m\te\x01\x1f\x7f\xC3\xA9\xE2\x80\xA8\xF0\x9F\x98\x80/") +
                            std::string(1, '\0');
    struct Case {
        std::string text;
        // Passed to the script, which must dump in the layout the text was written in for the
        // bytes to agree.
        bool indented;
    };
    // The UUIDs are given in upper case, with the urn prefix and without hyphens. Python's
    // str(UUID) is lower case with hyphens, so the script's check passes only if the writer brings
    // them all to that form.
    const Case cases[] = {
        {WriteRegisterBody({odd, HostRegistration{ServerType::Standalone, odd, "d"}}), false},
        {WriteResolveRequest({ResolveByPeerId{U("ABCDEF01-2345-6789-ABCD-EF0123456789")}}), false},
        {WriteResolveRequest({ResolveByZorvId{7}}), false},
        {WriteDescription({U("urn:uuid:00000000-0000-0000-0000-00000000000A"), odd, 4294967295u,
                           {{U(kId2), odd}, {U("ffffffffffffffffffffffffffffffff"), "tcp://[::1]:1"}}}),
         true},
    };
    // The dump has to repeat the writer's choices: ensure_ascii=False because characters beyond
    // ASCII are written raw, and separators without spaces in the compact layout. Python's
    // dictionaries keep the order in which keys were read, so key order survives. Standard input
    // and output are used as bytes, which keeps the locale's encoding out of the comparison.
    const char* const script = R"(
import json, sys, uuid
text = sys.stdin.buffer.read().decode('utf-8')
indented = sys.argv[1] == '1'
value = json.loads(text)
def uuids(v):
    if isinstance(v, dict):
        for k, x in v.items():
            if k in ('id', 'peer_id'):
                assert str(uuid.UUID(x)) == x, x
            uuids(x)
    elif isinstance(v, list):
        for x in v:
            uuids(x)
uuids(value)
again = json.dumps(value, ensure_ascii=False, indent=2 if indented else None,
                   separators=(',', ': ') if indented else (',', ':'))
sys.stdout.buffer.write(again.encode('utf-8'))
)";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        kyt_test::TempDir dir("kyt_vaz_records");
        ASSERT_TRUE(dir.ok());
        // The text goes through a file on standard input (the tool runner gives none).
        const std::string path = dir.Path("text.json");
        // Opened in binary mode so that the file holds exactly the bytes the writer gave.
        FILE* file = std::fopen(path.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        std::fwrite(c.text.data(), 1, c.text.size(), file);
        // Must come before the tool runs: until then part of the text may still be in the stream's
        // buffer, and Python would read a shorter one.
        std::fclose(file);
        // The arguments after the shell command become its $0, $1 and $2: the script, the layout
        // flag and the path. Their quotes keep each in one piece, whatever spaces or line breaks
        // it holds. Python then sees the flag as sys.argv[1].
        const auto tool = kyt_test::RunTool({"/bin/sh", "-c", "exec /usr/bin/python3 -c \"$0\" \"$1\" < \"$2\"",
                                             script, c.indented ? "1" : "0", path});
        // A text that does not parse or a UUID that differs raises an exception in the script,
        // which ends it with a nonzero code and the reason on standard error.
        ASSERT_EQ(tool.exit_code, 0) << tool.err;
        EXPECT_EQ(tool.out, c.text);
    }
}

} // namespace
