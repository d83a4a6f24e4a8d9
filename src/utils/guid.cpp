/*
 * Creates, compares and converts 16-byte GUIDs. Equality and the nil test both rest on
 * KytGuid_Compare, which reads a NULL pointer as the nil GUID. The text conversions pass through a
 * 16-byte array in text order, so the result does not depend on the machine's byte order.
 * Functions that fill a GUID write to it only once the whole result is ready, so a failure leaves
 * it unchanged.
 */
#include "utils/guid.h"

#include "utils/string.h"

#include <cerrno>
#include <cstring>
#include <sys/random.h>

namespace {

const KytGuid kNil = {};

// Lengths of the dash-separated groups of the text form.
constexpr size_t kGroups[] = {8, 4, 4, 4, 12};

// Plain range tests take any char value, including the negative ones that must not be passed to
// isxdigit.
bool IsHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The 16 bytes in the order in which the text shows them: the three numbers most significant byte first.
void ToTextOrder(const KytGuid& guid, uint8_t bytes[16])
{
    // A Data1 of 0x00112233 becomes the bytes 00 11 22 33, the order in which its digits are read.
    bytes[0] = static_cast<uint8_t>(guid.Data1 >> 24);
    bytes[1] = static_cast<uint8_t>(guid.Data1 >> 16);
    bytes[2] = static_cast<uint8_t>(guid.Data1 >> 8);
    bytes[3] = static_cast<uint8_t>(guid.Data1);
    bytes[4] = static_cast<uint8_t>(guid.Data2 >> 8);
    bytes[5] = static_cast<uint8_t>(guid.Data2);
    bytes[6] = static_cast<uint8_t>(guid.Data3 >> 8);
    bytes[7] = static_cast<uint8_t>(guid.Data3);
    std::memcpy(bytes + 8, guid.Data4, 8);
}

void FromTextOrder(const uint8_t bytes[16], KytGuid* guid)
{
    // The casts to 32 bits come before the shifts: a first byte of 0x80 or more shifted by 24
    // would not fit a signed int.
    guid->Data1 = (static_cast<uint32_t>(bytes[0]) << 24) | (static_cast<uint32_t>(bytes[1]) << 16) |
                  (static_cast<uint32_t>(bytes[2]) << 8) | bytes[3];
    guid->Data2 = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
    guid->Data3 = static_cast<uint16_t>((bytes[6] << 8) | bytes[7]);
    std::memcpy(guid->Data4, bytes + 8, 8);
}

// Compares instead of subtracting, since the difference of two 32-bit numbers may not fit an int.
template <typename T> int Order(T a, T b)
{
    return a < b ? -1 : (a > b ? 1 : 0);
}

} // namespace

bool KytGuid_Generate(KytGuid* guid)
{
    if (!guid)
        return false;
    uint8_t bytes[sizeof(KytGuid)];
    size_t filled = 0;
    while (filled < sizeof bytes) {
        // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
        // goes on from the bytes already filled.
        const ssize_t got = getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        filled += static_cast<size_t>(got);
    }
    std::memcpy(guid, bytes, sizeof bytes);
    return true;
}

void KytGuid_SetNil(KytGuid* guid)
{
    if (guid)
        *guid = kNil;
}

bool KytGuid_IsNil(const KytGuid* guid)
{
    return KytGuid_Compare(guid, &kNil) == 0;
}

bool KytGuid_Copy(KytGuid* destination, const KytGuid* source)
{
    if (!destination || !source)
        return false;
    *destination = *source;
    return true;
}

bool KytGuid_IsEqual(const KytGuid* a, const KytGuid* b)
{
    return KytGuid_Compare(a, b) == 0;
}

int KytGuid_Compare(const KytGuid* a, const KytGuid* b)
{
    const KytGuid& x = a ? *a : kNil;
    const KytGuid& y = b ? *b : kNil;
    if (int c = Order(x.Data1, y.Data1))
        return c;
    if (int c = Order(x.Data2, y.Data2))
        return c;
    if (int c = Order(x.Data3, y.Data3))
        return c;
    for (size_t i = 0; i < sizeof x.Data4; ++i) {
        if (int c = Order(x.Data4[i], y.Data4[i]))
            return c;
    }
    return 0;
}

bool KytGuid_BinToStr(const KytGuid* guid, char* out, int flags)
{
    if (!guid || !out)
        return false;
    uint8_t bytes[16];
    ToTextOrder(*guid, bytes);
    // Only the upper-case flag is taken from the caller. The groups use 4, 2, 2, 2 and 6 bytes,
    // which makes 32 digits and 4 dashes before the final NUL.
    const int hexFlags = (flags & KYT_STRING_HEX_UPPERCASE) | KYT_STRING_HEX_NO_TERMINATOR;
    const uint8_t* from = bytes;
    char* to = out;
    for (size_t group : kGroups) {
        if (to != out)
            *to++ = '-';
        KytString_BinToHex(from, to, group / 2, hexFlags);
        from += group / 2;
        to += group;
    }
    *to = '\0';
    return true;
}

bool KytGuid_StrToBin(const char* text, KytGuid* guid)
{
    // strnlen looks at no more than 37 characters, so an overlong text is refused without being
    // read to its end.
    if (!text || !guid || strnlen(text, KYT_GUID_STRING_LENGTH + 1) != KYT_GUID_STRING_LENGTH)
        return false;
    const char* from = text;
    // This pass checks the whole text, with dashes at offsets 8, 13, 18 and 23, so the second pass
    // can convert without checks.
    for (size_t group : kGroups) {
        if (from != text && *from++ != '-')
            return false;
        for (size_t i = 0; i < group; ++i) {
            if (!IsHexDigit(from[i]))
                return false;
        }
        from += group;
    }
    uint8_t bytes[16];
    uint8_t* to = bytes;
    from = text;
    for (size_t group : kGroups) {
        if (from != text)
            ++from;
        KytString_HexToBin(from, to, group / 2);
        from += group;
        to += group / 2;
    }
    FromTextOrder(bytes, guid);
    return true;
}
