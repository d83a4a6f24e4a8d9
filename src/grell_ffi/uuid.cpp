/*
 * Brings each accepted text form to the hyphenated one, which KytGuid_StrToBin then converts or
 * refuses.
 */
#include "grell_ffi/uuid.h"

namespace grell_ffi {

std::optional<Uuid> Uuid::parse(std::string_view text)
{
    constexpr std::string_view kUrnPrefix = "urn:uuid:";
    std::string hyphenated;
    if (text.starts_with(kUrnPrefix)) {
        hyphenated = text.substr(kUrnPrefix.size());
    } else if (text.size() == 32) {
        // The digits alone: hyphens put in their places, where a hyphen among the digits is then refused.
        for (size_t i = 0; i < text.size(); ++i) {
            // Indices count input digits. Each hyphen shifts what follows by one, so 8, 12, 16 and
            // 20 give hyphens at output positions 8, 13, 18 and 23.
            if (i == 8 || i == 12 || i == 16 || i == 20)
                hyphenated += '-';
            if (text[i] == '-')
                return std::nullopt;
            hyphenated += text[i];
        }
    } else {
        hyphenated = text;
    }
    // c_str() is read up to the first NUL, so a valid UUID followed by NUL and more text would
    // otherwise be accepted.
    if (hyphenated.find('\0') != std::string::npos)
        return std::nullopt;
    Uuid uuid;
    if (!KytGuid_StrToBin(hyphenated.c_str(), &uuid.guid))
        return std::nullopt;
    return uuid;
}

std::string Uuid::to_string() const
{
    char text[KYT_GUID_STRING_LENGTH + 1];
    KytGuid_BinToStr(&guid, text, 0);
    return text;
}

} // namespace grell_ffi
