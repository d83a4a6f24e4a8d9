/*
 * Works on NUL-terminated byte strings: comparing, searching, copying with changes, splitting,
 * joining and converting to and from hex, plus a growing text builder. Character tests and case
 * folding cover ASCII only and do not depend on the locale. The functions that produce text leave
 * their input alone, StringToUpper excepted, and return malloc or calloc storage that the caller
 * releases with free(). The trimming and filtering calls are thin fronts over TrimAll and
 * CopyKeeping, and the prefix and suffix tests share MatchesAffix. The builder wraps a std::string
 * but decides its own capacity by doubling, and formatted appends go through its plain append.
 */
#include "utils/string.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace {

constexpr size_t kBuilderInitialCapacity = 32;

bool IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

char ToLower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Both arguments must have n readable bytes; a NUL does not stop the loop, so callers check the
// lengths first.
bool EqualBytesIgnoringCase(const char* a, const char* b, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        if (ToLower(a[i]) != ToLower(b[i]))
            return false;
    }
    return true;
}

// Shared body of StartsWith / EndsWith and their case-insensitive forms.
bool MatchesAffix(const char* text, const char* affix, bool atEnd, bool ignoreCase)
{
    // An empty text or affix never matches, unlike in KytString_Contains, where strstr finds an
    // empty part in any text.
    if (!text || !affix || !*text || !*affix)
        return false;
    const size_t textLength = std::strlen(text);
    const size_t affixLength = std::strlen(affix);
    if (textLength < affixLength)
        return false;
    // For "report.txt" and ".txt" the suffix test starts at 10 - 4 = 6. The length check above
    // keeps this from pointing before the text.
    const char* from = atEnd ? text + textLength - affixLength : text;
    return ignoreCase ? EqualBytesIgnoringCase(from, affix, affixLength) : std::memcmp(from, affix, affixLength) == 0;
}

// Copies exactly length bytes and adds the NUL itself, so the source need not be terminated at
// that point.
char* CopyBytes(const char* text, size_t length)
{
    auto* copy = static_cast<char*>(std::malloc(length + 1));
    if (!copy)
        return nullptr;
    std::memcpy(copy, text, length);
    copy[length] = '\0';
    return copy;
}

// A copy of the text keeping the characters for which keep(c) holds.
template <typename Keep> char* CopyKeeping(const char* text, Keep keep)
{
    if (!text)
        return nullptr;
    // Sized for the case that every character is kept; the result may use less of it.
    auto* copy = static_cast<char*>(std::malloc(std::strlen(text) + 1));
    if (!copy)
        return nullptr;
    char* out = copy;
    for (const char* p = text; *p; ++p) {
        if (keep(*p))
            *out++ = *p;
    }
    *out = '\0';
    return copy;
}

// Any character that is not a hex digit counts as 0, so callers get no error from it.
int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return 0;
}

} // namespace

bool KytString_Equals(const char* a, const char* b)
{
    return a && b && std::strcmp(a, b) == 0;
}

bool KytString_IEquals(const char* a, const char* b)
{
    if (!a || !b)
        return false;
    const size_t length = std::strlen(a);
    // Equal lengths are required first, which keeps the byte comparison inside both strings.
    return length == std::strlen(b) && EqualBytesIgnoringCase(a, b, length);
}

bool KytString_StartsWith(const char* text, const char* prefix)
{
    return MatchesAffix(text, prefix, false, false);
}

bool KytString_IStartsWith(const char* text, const char* prefix)
{
    return MatchesAffix(text, prefix, false, true);
}

bool KytString_EndsWith(const char* text, const char* suffix)
{
    return MatchesAffix(text, suffix, true, false);
}

bool KytString_IEndsWith(const char* text, const char* suffix)
{
    return MatchesAffix(text, suffix, true, true);
}

bool KytString_Contains(const char* text, const char* part)
{
    return text && part && std::strstr(text, part) != nullptr;
}

bool KytString_IsAllDigits(const char* text)
{
    if (!text)
        return false;
    for (const char* p = text; *p; ++p) {
        if (!IsDigit(*p))
            return false;
    }
    // An empty text has no character that fails the test, so it returns true; GroupDigits checks
    // for length 0 itself.
    return true;
}

// Null and text made only of whitespace count as empty too.
bool KytString_IsEmpty(const char* text)
{
    if (!text)
        return true;
    for (const char* p = text; *p; ++p) {
        if (!IsSpace(*p))
            return false;
    }
    return true;
}

bool KytString_ConvertToLong(const char* text, long* value)
{
    if (!text || !value)
        return false;
    char* end = nullptr;
    // strtol reports overflow through errno but does not clear it on success, so an older ERANGE
    // would otherwise be taken for this call's.
    errno = 0;
    const long parsed = std::strtol(text, &end, 10);
    const bool overflow = errno == ERANGE;
    *value = parsed;
    // The value is stored even when the result is false: "12x" stores 12 and returns false, and an
    // overflow stores LONG_MAX or LONG_MIN. Leading whitespace and a sign are accepted, as strtol
    // skips them.
    return !overflow && *end == '\0';
}

// Returns 0 for bytes that cannot start a sequence: 0x80 to 0xBF are continuation bytes, 0xC0 and
// 0xC1 would only begin overlong forms, and 0xF5 upwards lies past U+10FFFF.
int KytString_GetUtf8SeqLen(uint8_t lead)
{
    if (lead <= 0x7F)
        return 1;
    if (lead >= 0xC2 && lead <= 0xDF)
        return 2;
    if (lead >= 0xE0 && lead <= 0xEF)
        return 3;
    if (lead >= 0xF0 && lead <= 0xF4)
        return 4;
    return 0;
}

// Returns the sequence length, 0 at the end of the text or on a byte that cannot start a sequence,
// and -1 on a null cursor or when the sequence is cut off. A three-byte lead with remaining 2
// gives -1.
int KytString_GetUtf8Sequence(const char** cursor, size_t remaining, char* out, size_t outSize)
{
    if (!cursor || !*cursor)
        return -1;
    const char* p = *cursor;
    if (remaining == 0 || *p == '\0')
        return 0;
    const int length = KytString_GetUtf8SeqLen(static_cast<uint8_t>(*p));
    if (length == 0)
        return 0;
    if (remaining < static_cast<size_t>(length))
        return -1;
    // The cursor moves only when the bytes were copied. With a null or too small out the length is
    // still returned and the cursor stays, so a loop must not take a positive result as progress.
    // No NUL is added to out.
    if (out && outSize >= static_cast<size_t>(length)) {
        std::memcpy(out, p, static_cast<size_t>(length));
        *cursor = p + length;
    }
    return length;
}

char* KytString_Strndup(const char* text, size_t maxLength)
{
    if (!text)
        return nullptr;
    // strnlen looks at no more than maxLength bytes, so the text needs no NUL within them.
    return CopyBytes(text, strnlen(text, maxLength));
}

char* KytString_Trim(const char* text)
{
    // Strips the space character only; tabs and line ends stay.
    return KytString_TrimAll(text, " ", 1);
}

char* KytString_TrimAll(const char* text, const char* set, size_t setLength)
{
    if (!text || !set)
        return nullptr;
    // The set is a counted byte array, so it needs no terminator; a setLength of 0 trims nothing.
    auto inSet = [&](char c) { return std::memchr(set, c, setLength) != nullptr; };
    const char* begin = text;
    while (*begin && inSet(*begin))
        ++begin;
    const char* end = begin + std::strlen(begin);
    // The test against begin stops the scan when the text consists of set characters alone; the
    // result is then an empty string, not null.
    while (end > begin && inSet(end[-1]))
        --end;
    return CopyBytes(begin, static_cast<size_t>(end - begin));
}

char* KytString_RemoveChar(const char* text, char c)
{
    return CopyKeeping(text, [c](char x) { return x != c; });
}

char* KytString_RemoveWhitespace(const char* text)
{
    return CopyKeeping(text, [](char x) { return !IsSpace(x); });
}

char* KytString_ReplaceChar(const char* text, char c, const char* replacement)
{
    if (!text || !replacement)
        return nullptr;
    const size_t length = std::strlen(text);
    const size_t replacementLength = std::strlen(replacement);
    size_t count = 0;
    for (const char* p = text; *p; ++p)
        count += (*p == c);
    // The final size is length + count * (replacementLength - 1) + 1; this division tests it for
    // overflow without computing it.
    if (replacementLength > 1 && count > (SIZE_MAX - length - 1) / (replacementLength - 1))
        return nullptr;
    // Replacing the dot in "a.b" with "::" needs 3 - 1 + 2 + 1 = 5 bytes. An empty replacement
    // simply removes the character.
    auto* copy = static_cast<char*>(std::malloc(length - count + count * replacementLength + 1));
    if (!copy)
        return nullptr;
    char* out = copy;
    for (const char* p = text; *p; ++p) {
        if (*p == c) {
            std::memcpy(out, replacement, replacementLength);
            out += replacementLength;
        } else {
            *out++ = *p;
        }
    }
    *out = '\0';
    return copy;
}

char* KytString_Join(const char* const* texts, size_t count, char separator)
{
    if (!texts || count == 0)
        return nullptr;
    // Starts at 1 for the NUL. Counting a separator for each text allots one more than is written,
    // so the size is an upper bound.
    size_t total = 1;
    for (size_t i = 0; i < count; ++i) {
        if (texts[i])
            total += std::strlen(texts[i]) + 1; // the text and the separator before the next one
    }
    auto* joined = static_cast<char*>(std::malloc(total));
    if (!joined)
        return nullptr;
    char* out = joined;
    for (size_t i = 0; i < count; ++i) {
        if (!texts[i])
            continue;
        // Tests for output so far instead of the index, so skipped null entries leave no stray
        // separator. Empty texts at the front add none either, while "a", "", "b" gives two
        // separators in a row.
        if (out != joined)
            *out++ = separator;
        const size_t length = std::strlen(texts[i]);
        std::memcpy(out, texts[i], length);
        out += length;
    }
    *out = '\0';
    return joined;
}

// Groups are counted from the right: "1234567" with size 3 and a comma becomes "1,234,567". Empty
// text or text with a non-digit, such as a sign, is returned as an unchanged copy.
char* KytString_GroupDigits(const char* text, int groupSize, char separator)
{
    if (!text || groupSize <= 0)
        return nullptr;
    const size_t length = std::strlen(text);
    if (length == 0 || !KytString_IsAllDigits(text))
        return CopyBytes(text, length);

    const size_t group = static_cast<size_t>(groupSize);
    // Rounded up: 7 digits in groups of 3 make 3 groups, hence 7 + 3 = 10 bytes.
    const size_t groups = length / group + (length % group != 0);
    const size_t size = length + groups; // digits, groups - 1 separators and the NUL
    auto* grouped = static_cast<char*>(std::malloc(size));
    if (!grouped)
        return nullptr;
    size_t out = size - 1;
    grouped[out] = '\0';
    // Fills from the back, and the decrement inside the condition lets the unsigned index stop at
    // 0.
    for (size_t i = length, inGroup = 0; i-- > 0;) {
        // A separator is written only when another digit follows to its left, so "123456" gets no
        // leading one.
        if (inGroup == group) {
            grouped[--out] = separator;
            inGroup = 0;
        }
        grouped[--out] = text[i];
        ++inGroup;
    }
    return grouped;
}

// Returns the number of parts, or -1 with *parts null on failure. The list ends with a null
// pointer. An empty text gives one empty part.
int KytString_SplitByChar(const char* text, char separator, char*** parts)
{
    if (!parts)
        return -1;
    *parts = nullptr;
    if (!text)
        return -1;

    const size_t length = std::strlen(text);
    // The separators before `limit` split; one in the last position never does. It is dropped,
    // unless the last part consists of it alone.
    size_t limit = length;
    bool dropLast = false;
    // "a,b," has limit 3 and drops the last comma, giving "a" and "b". "a,," has limit 2 and keeps
    // it, giving "a" and ",". A NUL separator never splits.
    if (separator != '\0' && length > 0 && text[length - 1] == separator) {
        limit = length - 1;
        dropLast = limit > 0 && text[limit - 1] != separator;
    }
    size_t count = 1;
    for (size_t i = 0; i < limit; ++i)
        count += (text[i] == separator);
    if (count >= static_cast<size_t>(INT_MAX))
        return -1;

    // The pointer table, its null entry included, and the characters share one block. The table
    // comes first so that it gets malloc's alignment, and a single free() of the list releases
    // everything; the parts must not be freed one by one.
    const size_t table = (count + 1) * sizeof(char*);
    auto* block = static_cast<char*>(std::malloc(table + length + 1));
    if (!block)
        return -1;
    auto** list = reinterpret_cast<char**>(block);
    char* chars = block + table;
    std::memcpy(chars, text, length + 1);
    if (dropLast)
        chars[length - 1] = '\0';

    size_t n = 0;
    list[n++] = chars;
    for (size_t i = 0; i < limit; ++i) {
        if (chars[i] == separator) {
            chars[i] = '\0';
            list[n++] = chars + i + 1;
        }
    }
    list[n] = nullptr;
    *parts = list;
    return static_cast<int>(count);
}

// A caller's buffer needs 2 * n + 1 bytes, or 2 * n with KYT_STRING_HEX_NO_TERMINATOR. The
// returned pointer is the caller's buffer if one was given, otherwise new storage to free.
char* KytString_BinToHex(const uint8_t* data, char* out, size_t n, int flags)
{
    if (!data)
        return nullptr;
    if (!out) {
        if (n > (SIZE_MAX - 2) / 2)
            return nullptr;
        // Zeroed and larger than the digits need, so an allocated result is terminated even with
        // the no-terminator flag.
        out = static_cast<char*>(std::calloc(2 * n + 2, 1));
        if (!out)
            return nullptr;
    }
    const char* digits = (flags & KYT_STRING_HEX_UPPERCASE) ? "0123456789ABCDEF" : "0123456789abcdef";
    for (size_t i = 0; i < n; ++i) {
        out[2 * i] = digits[data[i] >> 4];
        out[2 * i + 1] = digits[data[i] & 0x0F];
    }
    if (!(flags & KYT_STRING_HEX_NO_TERMINATOR))
        out[2 * n] = '\0';
    return out;
}

// n counts output bytes, not digits. With n = 2, "ABC" gives 0xAB and 0xC0, because the missing
// last digit reads as 0.
uint8_t* KytString_HexToBin(const char* hex, uint8_t* out, size_t n)
{
    if (!hex)
        return nullptr;
    if (!out) {
        out = static_cast<uint8_t*>(std::malloc(n ? n : 1));
        if (!out)
            return nullptr;
    }
    // Never reads past the text's NUL: missing digits count as 0.
    auto next = [&hex]() {
        if (!*hex)
            return 0;
        return HexValue(*hex++);
    };
    for (size_t i = 0; i < n; ++i) {
        // Two separate statements fix the order, since next() advances the text and the operands
        // of | have no defined order.
        const int high = next();
        const int low = next();
        out[i] = static_cast<uint8_t>((high << 4) | low);
    }
    return out;
}

// Changes the text in place and returns its length.
size_t KytString_StringToUpper(char* text)
{
    if (!text)
        return 0;
    size_t length = 0;
    for (; text[length]; ++length) {
        if (text[length] >= 'a' && text[length] <= 'z')
            text[length] = static_cast<char>(text[length] - 'a' + 'A');
    }
    return length;
}

// Keeps the string's reserved room at capacity - 1 or more, so an append that fits does not
// reallocate.
struct KytStringBuilder {
    std::string text;
    size_t capacity = kBuilderInitialCapacity; // bytes of the buffer, the NUL included
};

KytStringBuilder* KytStringBuilder_New()
{
    auto* builder = new (std::nothrow) KytStringBuilder;
    if (!builder)
        return nullptr;
    try {
        builder->text.reserve(builder->capacity - 1);
    } catch (const std::bad_alloc&) {
        delete builder;
        return nullptr;
    }
    return builder;
}

void KytStringBuilder_Free(KytStringBuilder* builder)
{
    delete builder;
}

// A length of 0 means the whole text; otherwise at most length bytes are taken, ending earlier at
// a NUL. Null or empty text returns false and adds nothing. A successful append may move the
// buffer, so pointers from Peek must be fetched again.
bool KytStringBuilder_AppendString(KytStringBuilder* builder, const char* text, size_t length)
{
    if (!builder || !text || !*text)
        return false;
    const size_t n = length ? strnlen(text, length) : std::strlen(text);
    const size_t size = builder->text.size();
    if (n > SIZE_MAX - size - 1)
        return false;
    const size_t needed = size + n + 1;
    size_t capacity = builder->capacity;
    // With 30 characters held and 10 to add, needed is 41 and the capacity goes from 32 to 64.
    // Near the top of the range it takes needed itself, as doubling would wrap.
    while (capacity < needed)
        capacity = capacity > SIZE_MAX / 2 ? needed : capacity * 2;
    try {
        if (capacity != builder->capacity) {
            // The text may be a part of the builder's own (soon moved) buffer.
            const char* data = builder->text.data();
            const bool inside = text >= data && text <= data + size;
            const size_t offset = inside ? static_cast<size_t>(text - data) : 0;
            builder->text.reserve(capacity - 1);
            if (inside)
                text = builder->text.data() + offset;
        }
        // Cannot reallocate after the reserve above, so the adjusted text pointer stays valid
        // during the copy.
        builder->text.append(text, n);
    } catch (const std::exception&) {
        return false;
    }
    // Recorded only after the append succeeded.
    builder->capacity = capacity;
    return true;
}

bool KytStringBuilder_AppendStringF(KytStringBuilder* builder, const char* format, ...)
{
    if (!builder || !format)
        return false;
    va_list args;
    va_start(args, format);
    va_list again;
    // The measuring pass uses up args, so the writing pass needs its own copy.
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    char* formatted = nullptr;
    // Output of length 0 or a format error leaves formatted null, and the call returns false.
    if (length > 0) {
        formatted = static_cast<char*>(std::malloc(static_cast<size_t>(length) + 1));
        if (formatted && std::vsnprintf(formatted, static_cast<size_t>(length) + 1, format, again) != length) {
            std::free(formatted);
            formatted = nullptr;
        }
    }
    va_end(again);
    const bool appended = formatted && KytStringBuilder_AppendString(builder, formatted, static_cast<size_t>(length));
    std::free(formatted);
    return appended;
}

const char* KytStringBuilder_Peek(const KytStringBuilder* builder)
{
    // The pointer belongs to the builder and is valid until the next append or Free.
    return builder ? builder->text.c_str() : nullptr;
}

size_t KytStringBuilder_Length(const KytStringBuilder* builder)
{
    return builder ? builder->text.size() : 0;
}
