/*
 * Tests C string helpers (comparisons, number parsing, UTF-8 steps, trimming, joining, splitting
 * and hex conversion) and a growing string builder. Most cases sit in tables that list an input
 * beside its result, including null, empty and malformed text. Helpers that return new text
 * allocate it with malloc, so the tests pass it through Take, which copies and frees it and keeps
 * NULL apart from an empty string. The builder owns its text and only lends it out through Peek.
 */
#include "utils/string.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

// Takes a malloc'd text; nullopt for NULL.
std::optional<std::string> Take(char* text)
{
    // Takes ownership before anything else, so the text is also freed if the copy below throws. A
    // null pointer is not passed to free.
    std::unique_ptr<char, decltype(&std::free)> owned(text, &std::free);
    if (!text)
        return std::nullopt;
    return std::string(text);
}

TEST(String, Comparisons)
{
    using Fn = bool (*)(const char*, const char*);
    // All the comparison functions share one signature, so a single table can drive them through a
    // pointer.
    struct Case {
        const char* name;
        Fn fn;
        const char* a;
        const char* b;
        bool expected;
    };
    // An empty prefix or suffix does not match, not even an empty text, although two empty strings
    // are equal. A null argument gives false.
    const Case cases[] = {
        {"Equals", KytString_Equals, "abc", "abc", true},
        {"Equals", KytString_Equals, "abc", "ABC", false},
        {"Equals", KytString_Equals, "abc", "abcd", false},
        {"Equals", KytString_Equals, "", "", true},
        {"Equals", KytString_Equals, nullptr, "a", false},
        {"IEquals", KytString_IEquals, "Content-Type", "content-TYPE", true},
        {"IEquals", KytString_IEquals, "abc", "abd", false},
        {"IEquals", KytString_IEquals, "abc", "ab", false},
        {"IEquals", KytString_IEquals, "[", "{", false}, // differ by 0x20 but are not letters
        {"StartsWith", KytString_StartsWith, "http://host", "http://", true},
        {"StartsWith", KytString_StartsWith, "http://host", "HTTP://", false},
        {"StartsWith", KytString_StartsWith, "text", "", false},
        {"StartsWith", KytString_StartsWith, "", "", false},
        {"StartsWith", KytString_StartsWith, "ab", "abc", false},
        {"StartsWith", KytString_StartsWith, nullptr, "a", false},
        {"StartsWith", KytString_StartsWith, "a", nullptr, false},
        {"IStartsWith", KytString_IStartsWith, "HTTP://host", "http://", true},
        {"IStartsWith", KytString_IStartsWith, "text", "", false},
        {"EndsWith", KytString_EndsWith, "file.pem", "file.pem", true},
        {"EndsWith", KytString_EndsWith, "file.pem", ".pem", true},
        {"EndsWith", KytString_EndsWith, "file.pem", ".PEM", false},
        {"EndsWith", KytString_EndsWith, "pem", "a.pem", false},
        {"EndsWith", KytString_EndsWith, "file.pem", "", false},
        {"IEndsWith", KytString_IEndsWith, "file.PEM", ".pem", true},
        {"IEndsWith", KytString_IEndsWith, "file.pem", ".pex", false},
        {"Contains", KytString_Contains, "hello world", "o w", true},
        {"Contains", KytString_Contains, "hello world", "O W", false},
        {"Contains", KytString_Contains, nullptr, "a", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << "(" << (c.a ? c.a : "NULL") << ", " << (c.b ? c.b : "NULL")
                                        << ")");
        EXPECT_EQ(c.fn(c.a, c.b), c.expected);
    }
}

TEST(String, DigitAndEmptyTests)
{
    EXPECT_TRUE(KytString_IsAllDigits("0123456789"));
    // Empty text has no character that is not a digit, so it passes; a caller that needs a number
    // must test for empty text as well.
    EXPECT_TRUE(KytString_IsAllDigits(""));
    EXPECT_FALSE(KytString_IsAllDigits("12a"));
    EXPECT_FALSE(KytString_IsAllDigits("-1"));
    EXPECT_FALSE(KytString_IsAllDigits(nullptr));

    EXPECT_TRUE(KytString_IsEmpty(""));
    EXPECT_TRUE(KytString_IsEmpty(" \t\n\v\f\r"));
    EXPECT_FALSE(KytString_IsEmpty(" x "));
    // Null counts as empty here, although it fails the digit test above.
    EXPECT_TRUE(KytString_IsEmpty(nullptr));
}

TEST(String, ConvertToLong)
{
    struct Case {
        const char* text;
        bool ok;
        long value;
    };
    // Leading blanks and a sign are accepted, but any character after the number makes the call
    // fail. Empty text succeeds with 0. The largest value in the table needs a 64-bit long.
    const Case cases[] = {
        {"42x", false, 42},
        {" -7", true, -7},
        {"", true, 0},
        {"+15", true, 15},
        {"9223372036854775807", true, LONG_MAX},
        {"x", false, 0},
        {"7 ", false, 7},
        {"99999999999999999999", false, LONG_MAX}, // out of range is no success
        {"-99999999999999999999", false, LONG_MIN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // A start value that no case expects shows that the result is stored on failure too: "42x"
        // fails but leaves 42, and "x" leaves 0.
        long value = 12345;
        EXPECT_EQ(KytString_ConvertToLong(c.text, &value), c.ok);
        EXPECT_EQ(value, c.value);
    }
    long value = 0;
    // With either pointer null the call reports failure.
    EXPECT_FALSE(KytString_ConvertToLong("1", nullptr));
    EXPECT_FALSE(KytString_ConvertToLong(nullptr, &value));
}

TEST(String, Utf8Sequences)
{
    struct Case {
        uint8_t lead;
        int length;
    };
    // 0 marks bytes that cannot start a sequence: 0x80 to 0xBF only continue one, 0xC0 and 0xC1
    // could only encode overlong forms, and from 0xF5 on the code points would exceed U+10FFFF.
    const Case cases[] = {{0x00, 1}, {0x7F, 1}, {0x80, 0}, {0xBF, 0}, {0xC0, 0}, {0xC1, 0}, {0xC2, 2},
                          {0xDF, 2}, {0xE0, 3}, {0xEF, 3}, {0xF0, 4}, {0xF4, 4}, {0xF5, 0}, {0xFF, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.lead));
        EXPECT_EQ(KytString_GetUtf8SeqLen(c.lead), c.length);
    }

    // Three characters of 1, 2 and 3 bytes, starting at offsets 0, 1 and 3.
    const char* text = "a\xC3\xA9\xE2\x82\xAC";
    const char* cursor = text;
    char out[4] = {};
    // A successful copy moves the cursor past the character, so the caller lowers the remaining
    // size to match: 6, then 5, then 3.
    EXPECT_EQ(KytString_GetUtf8Sequence(&cursor, 6, out, sizeof out), 1);
    EXPECT_EQ(out[0], 'a');
    EXPECT_EQ(KytString_GetUtf8Sequence(&cursor, 5, out, sizeof out), 2);
    EXPECT_EQ(std::memcmp(out, "\xC3\xA9", 2), 0);
    // Without a buffer (or too small a one) the length is reported but the cursor stays.
    EXPECT_EQ(KytString_GetUtf8Sequence(&cursor, 3, nullptr, 0), 3);
    EXPECT_EQ(KytString_GetUtf8Sequence(&cursor, 3, out, 2), 3);
    EXPECT_EQ(cursor, text + 3);
    // -1 means that the sequence needs more bytes than remain. The cursor stays, so the next call
    // can succeed with the full 3.
    EXPECT_EQ(KytString_GetUtf8Sequence(&cursor, 2, out, sizeof out), -1); // cut inside the sequence
    EXPECT_EQ(KytString_GetUtf8Sequence(&cursor, 3, out, sizeof out), 3);
    EXPECT_EQ(std::memcmp(out, "\xE2\x82\xAC", 3), 0);
    EXPECT_EQ(KytString_GetUtf8Sequence(&cursor, 0, out, sizeof out), 0); // end of the text
    EXPECT_EQ(cursor, text + 6);

    const char* invalid = "\x80";
    // A lead byte that is not valid gives 0, the same result as the end of the text, so a caller
    // has to tell the two apart by the remaining size.
    EXPECT_EQ(KytString_GetUtf8Sequence(&invalid, 1, out, sizeof out), 0);
    const char* none = nullptr;
    EXPECT_EQ(KytString_GetUtf8Sequence(&none, 1, out, sizeof out), -1);
    EXPECT_EQ(KytString_GetUtf8Sequence(nullptr, 1, out, sizeof out), -1);
}

TEST(String, CopiesAndTrims)
{
    EXPECT_EQ(Take(KytString_Strndup("abcdef", 3)), "abc");
    // The limit is a maximum; copying stops at the NUL.
    EXPECT_EQ(Take(KytString_Strndup("ab", 10)), "ab");
    EXPECT_EQ(Take(KytString_Trim("  a b  ")), "a b");
    EXPECT_EQ(Take(KytString_Trim("   ")), "");
    EXPECT_EQ(Take(KytString_Trim("\ta\t")), "\ta\t"); // blanks only
    // The last argument is the number of characters in the set. Both kinds of quote are stripped
    // from either end, whatever their nesting.
    EXPECT_EQ(Take(KytString_TrimAll("\"'value'\"", "\"'", 2)), "value");
    EXPECT_EQ(Take(KytString_TrimAll("xxx", "x", 1)), "");
    EXPECT_EQ(Take(KytString_TrimAll("abc", "", 0)), "abc");
    EXPECT_EQ(Take(KytString_RemoveChar("a-b-c-", '-')), "abc");
    EXPECT_EQ(Take(KytString_RemoveWhitespace(" a\tb\nc\vd\fe\rf ")), "abcdef");
    // The literals hold two backslashes each, so every slash grows into two characters and the
    // result is longer than the input.
    EXPECT_EQ(Take(KytString_ReplaceChar("a/b/c", '/', "\\\\")), "a\\\\b\\\\c");
    EXPECT_EQ(Take(KytString_ReplaceChar("a/b/c", '/', "")), "abc");
    EXPECT_EQ(Take(KytString_ReplaceChar("abc", '/', "--")), "abc");

    const char* parts[] = {"a", nullptr, "bc", ""};
    // A null part is skipped together with its separator, while an empty part keeps one, hence the
    // comma at the end.
    EXPECT_EQ(Take(KytString_Join(parts, 4, ',')), "a,bc,");
    EXPECT_EQ(Take(KytString_Join(parts, 1, ',')), "a");
    // No parts at all gives NULL, but a list with only a null part gives an empty string.
    EXPECT_EQ(Take(KytString_Join(parts, 0, ',')), std::nullopt);
    const char* onlyNull[] = {nullptr};
    EXPECT_EQ(Take(KytString_Join(onlyNull, 1, ',')), "");

    EXPECT_EQ(KytString_StringToUpper(nullptr), 0u);
    // An array rather than a literal, because the text is changed in place. The result counts
    // bytes: 8 characters plus a two-byte one that stays as it is.
    char upper[] = "abc-XYZ-\xC3\xA9";
    EXPECT_EQ(KytString_StringToUpper(upper), 10u);
    EXPECT_STREQ(upper, "ABC-XYZ-\xC3\xA9");
}

// Missing input gives NULL rather than an empty string, so callers can tell failure from an empty
// result.
TEST(String, NullArgumentsGiveNull)
{
    EXPECT_EQ(KytString_Strndup(nullptr, 3), nullptr);
    EXPECT_EQ(KytString_Trim(nullptr), nullptr);
    EXPECT_EQ(KytString_TrimAll(nullptr, "x", 1), nullptr);
    EXPECT_EQ(KytString_TrimAll("x", nullptr, 1), nullptr);
    EXPECT_EQ(KytString_RemoveChar(nullptr, 'x'), nullptr);
    EXPECT_EQ(KytString_RemoveWhitespace(nullptr), nullptr);
    EXPECT_EQ(KytString_ReplaceChar(nullptr, 'x', "y"), nullptr);
    EXPECT_EQ(KytString_ReplaceChar("x", 'x', nullptr), nullptr);
    EXPECT_EQ(KytString_Join(nullptr, 2, ','), nullptr);
    EXPECT_EQ(KytString_GroupDigits(nullptr, 3, ','), nullptr);
    // The second null only asks for allocated output; it is the missing input that makes this and
    // the next call fail.
    EXPECT_EQ(KytString_BinToHex(nullptr, nullptr, 1, 0), nullptr);
    EXPECT_EQ(KytString_HexToBin(nullptr, nullptr, 1), nullptr);
}

TEST(String, GroupDigits)
{
    struct Case {
        const char* text;
        int group;
        const char* expected; // NULL: no result
    };
    // Groups are counted from the right: 1234567 leaves 1 in front and gets two separators. A
    // group size of 0 or less gives no result.
    const Case cases[] = {
        {"1234567", 3, "1,234,567"},
        {"123", 3, "123"},
        {"1234", 3, "1,234"},
        {"12a", 3, "12a"},
        {"123456", 2, "12,34,56"},
        {"12345", 1, "1,2,3,4,5"},
        {"7", 5, "7"},
        {"123", 0, nullptr},
        {"123", -1, nullptr},
        {"", 3, ""}, // no digits: the NUL still needs its byte
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.text << " / " << c.group);
        auto result = Take(KytString_GroupDigits(c.text, c.group, ','));
        if (c.expected)
            EXPECT_EQ(result, c.expected);
        else
            EXPECT_EQ(result, std::nullopt);
    }
}

TEST(String, SplitByChar)
{
    struct Case {
        const char* text;
        std::vector<std::string> parts;
    };
    // Empty parts at the start or in the middle are kept. A separator at the very end is dropped
    // after text, as in "a,b,", but becomes a part of its own where an empty part would stand
    // before it: "a,," gives "a" and ",".
    const Case cases[] = {
        {"a,b", {"a", "b"}},  {"a,,b", {"a", "", "b"}}, {"", {""}},
        {"a,b,", {"a", "b"}}, {"abc", {"abc"}},         {",a", {"", "a"}},
        {",", {","}},         {"a,,", {"a", ","}},      {"a,b,,c,", {"a", "b", "", "c"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // A junk start value, so the parts read below can only come from what the call stored.
        char** parts = reinterpret_cast<char**>(1);
        const int count = KytString_SplitByChar(c.text, ',', &parts);
        ASSERT_EQ(count, static_cast<int>(c.parts.size()));
        ASSERT_NE(parts, nullptr);
        std::vector<std::string> got;
        for (int i = 0; i < count; ++i)
            got.emplace_back(parts[i]);
        EXPECT_EQ(got, c.parts);
        // A null pointer follows the last part, so the list can also be walked without the count.
        EXPECT_EQ(parts[count], nullptr);
        std::free(parts); // one allocation holds everything
    }
    char** parts = nullptr;
    // A null text or a null output pointer gives -1, which cannot be mistaken for a count.
    EXPECT_EQ(KytString_SplitByChar(nullptr, ',', &parts), -1);
    EXPECT_EQ(parts, nullptr);
    EXPECT_EQ(KytString_SplitByChar("a", ',', nullptr), -1);
}

TEST(String, HexConversions)
{
    const uint8_t bytes[] = {0x00, 0x1F, 0xA0, 0xFF};
    EXPECT_EQ(Take(KytString_BinToHex(bytes, nullptr, 4, 0)), "001fa0ff");
    EXPECT_EQ(Take(KytString_BinToHex(bytes, nullptr, 4, KYT_STRING_HEX_UPPERCASE)), "001FA0FF");
    // Zero bytes still give an allocated, empty text.
    EXPECT_EQ(Take(KytString_BinToHex(bytes, nullptr, 0, 0)), "");

    char out[6];
    // The filler shows how far each call writes: four digits without the terminator, five bytes
    // with it.
    std::memset(out, '#', sizeof out);
    EXPECT_EQ(KytString_BinToHex(bytes + 1, out, 2, KYT_STRING_HEX_NO_TERMINATOR), out);
    EXPECT_EQ(std::string(out, 6), "1fa0##");
    EXPECT_EQ(KytString_BinToHex(bytes + 1, out, 2, KYT_STRING_HEX_UPPERCASE), out);
    // The explicit length is needed because the literal has a NUL in the middle, where the string
    // would otherwise end.
    EXPECT_EQ(std::string(out, 6), std::string("1FA0\0#", 6));

    uint8_t back[4] = {};
    // Upper and lower case digits may be mixed.
    EXPECT_EQ(KytString_HexToBin("001Fa0fF", back, 4), back);
    EXPECT_EQ(std::memcmp(back, bytes, 4), 0);
    // The pair "zz" gives 0x00, and "1g" keeps its valid high digit and gives 0x10.
    EXPECT_EQ(KytString_HexToBin("zz1g", back, 2), back); // other characters count as 0
    EXPECT_EQ(back[0], 0x00);
    EXPECT_EQ(back[1], 0x10);

    // A text shorter than 2n digits is read up to its end only; the rest counts as 0.
    std::unique_ptr<char, decltype(&std::free)> shortText(KytString_Strndup("abc", 3), &std::free);
    ASSERT_NE(shortText, nullptr);
    std::unique_ptr<uint8_t, decltype(&std::free)> allocated(KytString_HexToBin(shortText.get(), nullptr, 4),
                                                             &std::free);
    ASSERT_NE(allocated, nullptr);
    // The c is the high digit of the second byte; its missing partner and all later digits are 0.
    const uint8_t expected[] = {0xAB, 0xC0, 0x00, 0x00};
    EXPECT_EQ(std::memcmp(allocated.get(), expected, 4), 0);
}

TEST(StringBuilder, AppendsAndGrows)
{
    KytStringBuilder* b = KytStringBuilder_New();
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(KytStringBuilder_Peek(b), "");
    EXPECT_EQ(KytStringBuilder_Length(b), 0u);

    const std::string forty(40, 'x');
    // A limit of 0 means the whole text, not nothing.
    EXPECT_TRUE(KytStringBuilder_AppendString(b, forty.c_str(), 0));
    EXPECT_EQ(KytStringBuilder_Length(b), 40u);
    EXPECT_TRUE(KytStringBuilder_AppendString(b, "abcdef", 3));
    EXPECT_TRUE(KytStringBuilder_AppendString(b, "gh", 10)); // never past the NUL
    // 40 characters plus "abc" and "gh" make 45.
    EXPECT_EQ(KytStringBuilder_Peek(b), forty + "abcgh");

    // Appending nothing reports false just as bad arguments do, so false alone does not mean that
    // memory ran out.
    EXPECT_FALSE(KytStringBuilder_AppendString(b, "", 0));
    EXPECT_FALSE(KytStringBuilder_AppendString(b, nullptr, 0));
    EXPECT_FALSE(KytStringBuilder_AppendString(nullptr, "a", 0));

    // Adds the five characters "[7:z]" and brings the length to 50, the unit of the doubling
    // below.
    EXPECT_TRUE(KytStringBuilder_AppendStringF(b, "[%d:%s]", 7, "z"));
    EXPECT_FALSE(KytStringBuilder_AppendStringF(b, "%s", ""));
    EXPECT_EQ(KytStringBuilder_Peek(b), forty + "abcgh[7:z]");

    // Appending the builder's own text to itself survives the move of its buffer.
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(KytStringBuilder_AppendString(b, KytStringBuilder_Peek(b), 0));
    // Four rounds double the text from 50 to 800 characters. The last copy starts at 750, so
    // checking it shows that the source was still intact when it was copied.
    EXPECT_EQ(KytStringBuilder_Length(b), 50u * 16);
    EXPECT_EQ(std::string(KytStringBuilder_Peek(b)).substr(750), forty + "abcgh[7:z]");
    KytStringBuilder_Free(b);

    // A null builder gives a null text and length 0, and freeing it is allowed.
    EXPECT_EQ(KytStringBuilder_Peek(nullptr), nullptr);
    EXPECT_EQ(KytStringBuilder_Length(nullptr), 0u);
    KytStringBuilder_Free(nullptr);
}

} // namespace
