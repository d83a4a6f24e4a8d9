#include "grell_ffi/uuid.h"

namespace grell_ffi {
namespace {

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// 32 hex digits into the bytes.
std::optional<Uuid> from_digits(std::string_view digits)
{
    Uuid uuid;
    for (size_t i = 0; i < uuid.bytes.size(); ++i) {
        const int high = hex_value(digits[2 * i]);
        const int low = hex_value(digits[2 * i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        uuid.bytes[i] = static_cast<uint8_t>(high << 4 | low);
    }
    return uuid;
}

} // namespace

std::optional<Uuid> Uuid::parse(std::string_view text)
{
    constexpr std::string_view kUrnPrefix = "urn:uuid:";
    if (text.starts_with(kUrnPrefix))
        text.remove_prefix(kUrnPrefix.size());
    else if (text.size() == 32)
        return from_digits(text);
    if (text.size() != 36)
        return std::nullopt;
    std::string digits;
    for (size_t i = 0; i < text.size(); ++i) {
        const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
        if ((text[i] == '-') != hyphen_place)
            return std::nullopt;
        if (!hyphen_place)
            digits += text[i];
    }
    return from_digits(digits);
}

std::string Uuid::to_string() const
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text += '-';
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 0x0F];
    }
    return text;
}

} // namespace grell_ffi
