// 16-byte identifiers of clients, servers, sessions and invitations, in the
// Windows GUID layout, with their 36-character text form
// xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx. A NULL GUID counts as the nil GUID
// (all zero) in comparisons.
#pragma once

#include <cstddef>
#include <cstdint>

struct KytGuid {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
static_assert(sizeof(KytGuid) == 16, "a GUID is 16 bytes");

constexpr size_t KYT_GUID_STRING_LENGTH = 36; // characters of the text form, without the NUL

// Fills the 16 bytes with random bytes (no version or variant bits); FALSE for NULL or when no randomness is had.
bool KytGuid_Generate(KytGuid* guid);
void KytGuid_SetNil(KytGuid* guid);
bool KytGuid_IsNil(const KytGuid* guid);
// FALSE when either pointer is NULL.
bool KytGuid_Copy(KytGuid* destination, const KytGuid* source);
bool KytGuid_IsEqual(const KytGuid* a, const KytGuid* b);
// -1, 0 or 1 by Data1, Data2, Data3 and then the bytes of Data4, all unsigned.
int KytGuid_Compare(const KytGuid* a, const KytGuid* b);
// Writes the text and its NUL into out (at least 37 bytes); flags KYT_STRING_HEX_UPPERCASE for upper case.
bool KytGuid_BinToStr(const KytGuid* guid, char* out, int flags);
// TRUE when the text is exactly the 36-character form (hex digits of either case), the GUID then filled.
bool KytGuid_StrToBin(const char* text, KytGuid* guid);
