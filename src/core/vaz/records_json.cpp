/*
 * Turns a received JSON text into a flat token list that record readers walk, and builds JSON text
 * piece by piece for sending. The reader's constructor parses everything at once: parser events
 * become tokens, with their texts collected in one shared pool. A parse failure is stored as an
 * Error token at the place it occurred, so the walk meets the good tokens before it first. The
 * walking methods therefore share one position and one stored parse error. The writer keeps an
 * item count per open container and derives commas and indentation from it, so its begin and end
 * calls must be balanced.
 */
#include "core/vaz/records_json.h"

#include <cstdio>
#include <cstring>
#include <exception>

#include <nlohmann/json.hpp>

namespace vaz::json {

RecordError MakeError(RecordErrorKind kind, std::string message, std::string field)
{
    RecordError error;
    error.kind = kind;
    error.message = std::move(message);
    error.field = std::move(field);
    return error;
}

// Collects the SAX events of nlohmann-json's parser as tokens of the reader.
class TokenSink final : public nlohmann::json_sax<nlohmann::json> {
public:
    TokenSink(JsonReader& reader, size_t length) : reader_(reader), length_(length) {}

    bool null() override { return Push(TokenKind::Null); }
    bool boolean(bool value) override
    {
        Token& token = Add(TokenKind::Bool);
        token.boolean = value;
        return true;
    }
    // "-0" arrives here too, as value 0, so only the token kind Negative still tells that a minus
    // sign was written.
    bool number_integer(number_integer_t value) override
    {
        // The parser reports only integers written with a minus sign here.
        Token& token = Add(TokenKind::Negative);
        token.negative = value;
        return true;
    }
    bool number_unsigned(number_unsigned_t value) override
    {
        Token& token = Add(TokenKind::Unsigned);
        token.unsigned_value = value;
        return true;
    }
    // The parser also reports integers that do not fit 64 bits here, such as 18446744073709551616.
    // The source text is kept instead of the double, so an error message can quote the number as
    // it was sent.
    bool number_float(number_float_t, const string_t& text) override { return PushText(TokenKind::Float, text); }
    bool string(string_t& text) override { return PushText(TokenKind::String, text); }
    bool binary(binary_t&) override { return false; } // not produced by the JSON format
    bool start_object(std::size_t) override { return Push(TokenKind::BeginObject); }
    bool key(string_t& text) override { return PushText(TokenKind::Key, text); }
    bool end_object() override { return Push(TokenKind::EndObject); }
    bool start_array(std::size_t) override { return Push(TokenKind::BeginArray); }
    bool end_array() override { return Push(TokenKind::EndArray); }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override
    {
        // The parser's position is one past the last byte it read: beyond the text when the text ran out, which
        // for a text cut at a zero byte (see JsonReader) means at that byte.
        if (position > length_) {
            if (cutAtZero_)
                FailAtZero();
            else
                Fail(RecordErrorKind::EndOfInput, "end of input");
            return false;
        }
        // The library puts its own tag before the text, as in "[json.exception.parse_error.101]
        // parse error at ...". Only the part after "] " goes into the message.
        std::string what = ex.what();
        if (const size_t close = what.find("] "); what.starts_with("[json.exception.") && close != std::string::npos)
            what.erase(0, close + 2);
        Fail(RecordErrorKind::Syntax, std::move(what));
        // Set after Fail and only for failures at a known byte. Finish adds a position to its
        // message only when this is above zero.
        reader_.lexPosition_ = position;
        return false;
    }

    void Fail(RecordErrorKind kind, std::string message)
    {
        reader_.lexError_ = MakeError(kind, std::move(message));
        Add(TokenKind::Error);
    }
    // length_ is the length up to the zero byte and positions count from 1. For four good bytes
    // followed by a zero, the message and lexPosition_ both say byte 5.
    void FailAtZero()
    {
        Fail(RecordErrorKind::Syntax, "unexpected zero byte (byte " + std::to_string(length_ + 1) + ")");
        reader_.lexPosition_ = length_ + 1;
    }
    bool cutAtZero_ = false;

private:
    // The returned reference is good only until the next token is added, because push_back may
    // move the list.
    Token& Add(TokenKind kind)
    {
        reader_.tokens_.push_back(Token{});
        reader_.tokens_.back().kind = kind;
        return reader_.tokens_.back();
    }
    bool Push(TokenKind kind)
    {
        Add(kind);
        return true;
    }
    bool PushText(TokenKind kind, const std::string& text)
    {
        Token& token = Add(kind);
        // The offset must be taken before the text is appended. The token stores offset and length
        // rather than a pointer, since the pool may move as it grows.
        token.offset = static_cast<uint32_t>(reader_.pool_.size());
        token.length = static_cast<uint32_t>(text.size());
        reader_.pool_ += text;
        return true;
    }

    JsonReader& reader_;
    size_t length_;
};

JsonReader::JsonReader(const uint8_t* data, size_t length)
{
    // A null pointer becomes an empty text, so memchr and the pointer arithmetic below get a real
    // address. The parse then ends as EndOfInput.
    static constexpr uint8_t kEmpty[1] = {0};
    if (!data)
        data = kEmpty, length = 0;
    // nlohmann-json takes a zero byte for the end of the text. No JSON text holds one (not even inside a string),
    // so the parser gets the text up to the first zero, and the zero itself is the failure where it is reached.
    const void* zero = std::memchr(data, 0, length);
    const bool cut = zero != nullptr;
    if (cut)
        length = static_cast<size_t>(static_cast<const uint8_t*>(zero) - data);
    TokenSink sink(*this, length);
    sink.cutAtZero_ = cut;
    // nlohmann-json would pass a UTF-8 byte-order mark over; a received record must not start with one.
    if (length >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF) {
        sink.Fail(RecordErrorKind::Syntax, "expected value, found a byte-order mark (byte 1)");
        return;
    }
    bool complete = false;
    try {
        complete = nlohmann::json::sax_parse(data, data + length, &sink);
    } catch (const std::exception&) {
        // Only memory exhaustion throws here; the text is then unread.
        tokens_.clear();
        pool_.clear();
        sink.Fail(RecordErrorKind::Syntax, "the text could not be read");
        return;
    }
    // Whatever the outcome, the list must end in End or Error, because Next stops on the last
    // token. A zero byte after a complete value becomes an Error behind that value, which Finish
    // reports as trailing characters. The last branch covers a parse that stopped without
    // reporting an error.
    if (complete && cut)
        sink.FailAtZero();
    else if (complete)
        tokens_.push_back(Token{TokenKind::End});
    else if (tokens_.empty() || tokens_.back().kind != TokenKind::Error)
        sink.Fail(RecordErrorKind::Syntax, "malformed JSON");
}

// Returns the current token and steps on, but never past the last one. Repeated calls at the end
// give the same End or Error again, so callers need no bounds check.
const Token& JsonReader::Next()
{
    const Token& token = tokens_[position_];
    if (position_ + 1 < tokens_.size())
        ++position_;
    return token;
}

// The 127th open container is accepted and the 128th refused.
Status JsonReader::Open()
{
    if (++open_ > kMaxOpenContainers)
        return pki::Err{MakeError(RecordErrorKind::RecursionLimit, "recursion limit exceeded")};
    return {};
}

// Passes over one whole value, whose key must already be consumed. A scalar ends the loop after
// one token; for [1,{}] depth runs 1, 1, 2, 1, 0. A parse failure inside the value is returned as
// it was stored, so skipped values must be well-formed too.
Status JsonReader::Skip(bool limited)
{
    int depth = 0;
    do {
        const Token& token = Next();
        switch (token.kind) {
        case TokenKind::Error:
        case TokenKind::End: // cannot come inside a value; kept from looping
            return pki::Err{token.kind == TokenKind::Error ? lexError_
                                                            : MakeError(RecordErrorKind::EndOfInput, "end of input")};
        case TokenKind::BeginObject:
        case TokenKind::BeginArray:
            ++depth;
            // Containers already open count as well: with open_ at 1, a skipped value may nest 126
            // deep, and the next level fails.
            if (limited && open_ + depth > kMaxOpenContainers)
                return pki::Err{MakeError(RecordErrorKind::RecursionLimit, "recursion limit exceeded")};
            break;
        case TokenKind::EndObject:
        case TokenKind::EndArray:
            --depth;
            break;
        default:
            break;
        }
    } while (depth > 0);
    return {};
}

// Called once the record's value has been consumed. Any token other than End means more text
// followed, even if that text is itself malformed: "{}," gives "trailing characters at byte 3".
// Text that breaks off, such as an unclosed string after the record, has no stored position and
// gets the bare message.
Status JsonReader::Finish()
{
    const Token& token = Peek();
    if (token.kind == TokenKind::End)
        return {};
    std::string message = "trailing characters";
    if (token.kind == TokenKind::Error && lexPosition_ > 0)
        message += " at byte " + std::to_string(lexPosition_);
    return pki::Err{MakeError(RecordErrorKind::TrailingCharacters, std::move(message))};
}

std::string JsonReader::Describe(const Token& token) const
{
    switch (token.kind) {
    case TokenKind::Null: return "null";
    case TokenKind::Bool: return token.boolean ? "boolean `true`" : "boolean `false`";
    case TokenKind::Negative: return "integer `" + std::to_string(token.negative) + "`";
    case TokenKind::Unsigned: return "integer `" + std::to_string(token.unsigned_value) + "`";
    case TokenKind::Float: return "floating point `" + std::string(Text(token)) + "`";
    case TokenKind::String: return "string";
    case TokenKind::BeginObject: return "map";
    case TokenKind::BeginArray: return "sequence";
    default: return "end of value";
    }
}

// An Error token stands for text that could not be parsed, so the stored failure is returned in
// place of a type mismatch.
RecordError JsonReader::Unexpected(const Token& token, std::string_view expected) const
{
    if (token.kind == TokenKind::Error)
        return lexError_;
    return MakeError(RecordErrorKind::InvalidType, "invalid type: " + Describe(token) + ", expected " + std::string(expected));
}

// --- writer -----------------------------------------------------------------------------------------------------

void JsonWriter::NewLine()
{
    out_ += '\n';
    out_.append(counts_.size() * 2, ' ');
}

// Runs before every key and value. A key takes the comma and line break for its pair, and
// afterKey_ makes the value after it skip both. In {"a":1,"b":2} the count goes 0 to 1 at "a"
// without a comma, then 1 to 2 at "b" with one. Outside any container nothing is written.
void JsonWriter::BeforeValue()
{
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    if (counts_.empty())
        return;
    if (counts_.back()++ > 0)
        out_ += ',';
    if (indented_)
        NewLine();
}

void JsonWriter::Begin(char bracket)
{
    // Must come before the push, so that the new container is counted as an item of its parent and
    // indented at the parent's level.
    BeforeValue();
    out_ += bracket;
    counts_.push_back(0);
}

void JsonWriter::End(char bracket)
{
    const size_t count = counts_.back();
    // Popped before NewLine so the closing bracket lines up with the parent's level. An empty
    // container skips the line break and stays "{}" or "[]".
    counts_.pop_back();
    if (indented_ && count > 0)
        NewLine();
    out_ += bracket;
}

void JsonWriter::Key(std::string_view key)
{
    BeforeValue();
    Quoted(key);
    out_ += indented_ ? ": " : ":";
    afterKey_ = true;
}

void JsonWriter::String(std::string_view text)
{
    BeforeValue();
    Quoted(text);
}

void JsonWriter::Unsigned(uint64_t value)
{
    BeforeValue();
    out_ += std::to_string(value);
}

void JsonWriter::Bool(bool value)
{
    BeforeValue();
    out_ += value ? "true" : "false";
}

namespace {

// The length of the well-formed UTF-8 sequence at the start of `text`, or, when there is none, the negated length
// of its maximal bad subpart (at least one byte), which is then written as one U+FFFD.
int Utf8Sequence(std::string_view text)
{
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
    const uint8_t lead = byte(0);
    if (lead < 0x80)
        return 1;
    int need = 0;
    uint8_t low = 0x80, high = 0xBF; // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        // The narrowed second-byte ranges shut out overlong forms (after E0 and F0), surrogates
        // (after ED) and values above U+10FFFF (after F4).
        if (lead == 0xE0)
            low = 0xA0;
        if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F;
    } else {
        // Continuation bytes without a lead, C0, C1 and F5 upwards can start no sequence, so each
        // is a bad part of one byte.
        return -1;
    }
    for (int i = 1; i <= need; ++i) {
        if (static_cast<size_t>(i) >= text.size())
            return -i;
        const uint8_t b = byte(i);
        // The offending byte is not part of the bad subpart. For E2 82 41 the check fails at i = 2
        // and returns -2: one U+FFFD replaces E2 82, and 41 is then read afresh as "A".
        if (i == 1 ? (b < low || b > high) : (b < 0x80 || b > 0xBF))
            return -i;
    }
    return need + 1;
}

} // namespace

void JsonWriter::Quoted(std::string_view text)
{
    out_ += '"';
    size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            const int length = Utf8Sequence(text.substr(i));
            if (length > 0) {
                out_.append(text.substr(i, static_cast<size_t>(length)));
                i += static_cast<size_t>(length);
            } else {
                out_ += "\xEF\xBF\xBD";
                i += static_cast<size_t>(-length);
            }
            // i already stands behind the sequence, so the ++i at the loop's end must be skipped.
            continue;
        }
        switch (c) {
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        case '\b': out_ += "\\b"; break;
        case '\t': out_ += "\\t"; break;
        case '\n': out_ += "\\n"; break;
        case '\f': out_ += "\\f"; break;
        case '\r': out_ += "\\r"; break;
        default:
            if (c < 0x20) {
                char escape[8];
                std::snprintf(escape, sizeof(escape), "\\u%04x", static_cast<unsigned>(c));
                out_ += escape;
            } else {
                out_ += static_cast<char>(c);
            }
        }
        ++i;
    }
    out_ += '"';
}

} // namespace vaz::json
