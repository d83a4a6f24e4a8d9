// The JSON machinery under the broker and relay records (records.h): a pull reader over one received text and a
// writer of the compact and indented layouts. Internal to the records; callers use records.h.
//
// JsonReader lexes the whole text at construction with nlohmann-json's SAX parser (which never throws on bad
// input and keeps no recursion of its own) into a flat token list that ends with End, or with one Error token at
// the place where the text stopped being JSON. Readers then pull tokens in text order, so the first failure in
// the text is the one reported, whether it is a record rule or a malformed token. Memory is bounded by the text's
// length (records.h caps it). Open() counts the arrays and objects a record reader enters against
// kMaxOpenContainers; Skip() passes one value over iteratively, with or without that limit.
//
// JsonWriter writes values in the order they are given, escaping texts as records.h describes. Neither keeps
// state beyond one object; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/vaz/records.h"

namespace vaz::json {

using Status = pki::Result<void, RecordError>;

enum class TokenKind : uint8_t {
    Null,
    Bool,
    Negative, // an integer written with a minus sign ("-0" included)
    Unsigned, // a non-negative integer
    Float,    // a number with a fraction or exponent, or one outside the 64-bit ranges
    String,
    Key,
    BeginObject,
    EndObject,
    BeginArray,
    EndArray,
    Error, // the text stops being JSON here: JsonReader::LexError() says why
    End,   // the text ended after one complete value
};

struct Token {
    TokenKind kind = TokenKind::End;
    bool boolean = false;
    int64_t negative = 0;
    uint64_t unsigned_value = 0;
    uint32_t offset = 0; // String, Key and Float: the decoded text (the number's own text) in the reader's pool
    uint32_t length = 0;
};

RecordError MakeError(RecordErrorKind kind, std::string message, std::string field = {});

class JsonReader {
public:
    JsonReader(const uint8_t* data, size_t length);

    const Token& Peek() const { return tokens_[position_]; }
    // The next token; the final End or Error token is returned again and again.
    const Token& Next();
    std::string_view Text(const Token& token) const { return std::string_view(pool_).substr(token.offset, token.length); }
    const RecordError& LexError() const { return lexError_; }

    // Enters an array or object whose opening token was just taken: RecursionLimit beyond kMaxOpenContainers.
    Status Open();
    void Close() { --open_; }
    // Passes over one value, its first token not yet taken. With `limited`, its containers count against the
    // limit; without, any depth is passed. Fails only on the Error token (or the limit).
    Status Skip(bool limited);
    // After the top value: only End may follow (TrailingCharacters otherwise).
    Status Finish();

    // How a token appears in an InvalidType or InvalidValue message: "string", "integer `5`", "map", ...
    std::string Describe(const Token& token) const;
    // The failure of taking `token` where `expected` ("u32", "struct CandidateInfo", ...) was wanted: the lexing
    // error for an Error token, else InvalidType.
    RecordError Unexpected(const Token& token, std::string_view expected) const;

private:
    friend class TokenSink;
    std::vector<Token> tokens_;
    std::string pool_;
    RecordError lexError_;
    size_t lexPosition_ = 0; // 1-based byte of a syntax error, 0 when none
    size_t position_ = 0;
    int open_ = 0;
};

class JsonWriter {
public:
    explicit JsonWriter(bool indented) : indented_(indented) {}

    void BeginObject() { Begin('{'); }
    void EndObject() { End('}'); }
    void BeginArray() { Begin('['); }
    void EndArray() { End(']'); }
    void Key(std::string_view key);
    void String(std::string_view text);
    void Unsigned(uint64_t value);
    void Bool(bool value);
    std::string Take() { return std::move(out_); }

private:
    void Begin(char bracket);
    void End(char bracket);
    void BeforeValue();
    void NewLine();
    void Quoted(std::string_view text);

    bool indented_;
    bool afterKey_ = false;
    std::vector<size_t> counts_; // members or elements written, per open container
    std::string out_;
};

} // namespace vaz::json
