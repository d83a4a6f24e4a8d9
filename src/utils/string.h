// UTF-8 text helpers and a growing string builder. Every text returned here is
// allocated with malloc and freed by the caller with free(). Case rules are
// ASCII only; white space is space, tab, line feed, vertical tab, form feed
// and carriage return.
#pragma once

#include <cstddef>
#include <cstdint>

// Flags of KytString_BinToHex (and KytGuid_BinToStr).
constexpr int KYT_STRING_HEX_UPPERCASE = 1;
constexpr int KYT_STRING_HEX_NO_TERMINATOR = 2;

// Comparisons and tests allocate nothing; a NULL text gives FALSE unless noted.
bool KytString_Equals(const char* a, const char* b);
bool KytString_IEquals(const char* a, const char* b);
// FALSE when either text is empty.
bool KytString_StartsWith(const char* text, const char* prefix);
bool KytString_IStartsWith(const char* text, const char* prefix);
bool KytString_EndsWith(const char* text, const char* suffix);
bool KytString_IEndsWith(const char* text, const char* suffix);
bool KytString_Contains(const char* text, const char* part);
// TRUE for the empty text.
bool KytString_IsAllDigits(const char* text);
// TRUE when the text is empty, only white space, or NULL.
bool KytString_IsEmpty(const char* text);
// Base-10 long with optional leading white space and sign; TRUE only when the whole text was consumed and the
// value fits (the empty text gives TRUE and 0). The parsed value is stored either way.
bool KytString_ConvertToLong(const char* text, long* value);
// Length of the UTF-8 sequence that the lead byte starts, 0 when it cannot start one.
int KytString_GetUtf8SeqLen(uint8_t lead);
// Length of the sequence at *cursor (0 at the end of the text or for an invalid lead byte, -1 for a NULL text or
// one that ends inside the sequence); copies it into out and advances *cursor when out holds it.
int KytString_GetUtf8Sequence(const char** cursor, size_t remaining, char* out, size_t outSize);

// New texts: NULL when an argument is NULL or memory runs out.
char* KytString_Strndup(const char* text, size_t maxLength);
// Without leading and trailing spaces.
char* KytString_Trim(const char* text);
// Without leading and trailing characters found in the first setLength bytes of set.
char* KytString_TrimAll(const char* text, const char* set, size_t setLength);
char* KytString_RemoveChar(const char* text, char c);
char* KytString_RemoveWhitespace(const char* text);
// Every c replaced by the replacement text (which may be empty or longer).
char* KytString_ReplaceChar(const char* text, char c, const char* replacement);
// The non-NULL texts with the separator between them; NULL for a count of 0.
char* KytString_Join(const char* const* texts, size_t count, char separator);
// Digits-only text with the separator every groupSize digits from the right; other texts copied unchanged.
char* KytString_GroupDigits(const char* text, int groupSize, char separator);
// Splits at each separator; a separator at the very end is dropped unless it is the whole last part. *parts is one
// allocation (pointers, NULL after the last, characters) freed with one free(). Returns the count, -1 on failure.
int KytString_SplitByChar(const char* text, char separator, char*** parts);
// Two hex digits per byte into out (NULL: a new buffer of 2n + 2 bytes); returns out or the new buffer.
char* KytString_BinToHex(const uint8_t* data, char* out, size_t n, int flags);
// n bytes from 2n hex digits of either case (any other character, and the text's end, count as 0) into out
// (NULL: a new buffer of n bytes); returns out or the new buffer.
uint8_t* KytString_HexToBin(const char* hex, uint8_t* out, size_t n);

// Upper-cases a to z in place; returns the length (0 for NULL).
size_t KytString_StringToUpper(char* text);

struct KytStringBuilder;

// A builder holding the empty text; NULL when memory runs out.
KytStringBuilder* KytStringBuilder_New();
void KytStringBuilder_Free(KytStringBuilder* builder);
// Appends length characters of text (0: all of it; never past its NUL); FALSE for a NULL builder, a NULL or empty
// text, or when growth fails (the builder then unchanged).
bool KytStringBuilder_AppendString(KytStringBuilder* builder, const char* text, size_t length);
// FALSE also when the formatted text is empty.
bool KytStringBuilder_AppendStringF(KytStringBuilder* builder, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
// The current text, owned by the builder; NULL for a NULL builder.
const char* KytStringBuilder_Peek(const KytStringBuilder* builder);
size_t KytStringBuilder_Length(const KytStringBuilder* builder);
