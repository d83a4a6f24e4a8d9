#include "pki/x509/base64.h"

#include <mbedtls/base64.h>

namespace pki::x509 {
namespace {

bool in_alphabet(char c, bool url)
{
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
        return true;
    return url ? (c == '-' || c == '_') : (c == '+' || c == '/');
}

std::string encode(std::span<const uint8_t> bytes)
{
    size_t needed = 0;
    mbedtls_base64_encode(nullptr, 0, &needed, bytes.data(), bytes.size());
    std::string out(needed, '\0');
    size_t written = 0;
    mbedtls_base64_encode(reinterpret_cast<unsigned char*>(out.data()), out.size(), &written, bytes.data(),
                          bytes.size());
    out.resize(written);
    return out;
}

// `text` holds only alphabet characters (standard form) followed by its padding, a multiple of four in all; checks
// done by the callers. One pass of mbed TLS's decoder (which is constant-time and so not fast) into a buffer of the
// most the text can hold, rather than a first pass for the size.
Result<std::vector<uint8_t>, std::string> decode_checked(std::string_view text)
{
    std::vector<uint8_t> out(text.size() / 4 * 3);
    size_t written = 0;
    if (mbedtls_base64_decode(out.data(), out.size(), &written, reinterpret_cast<const unsigned char*>(text.data()),
                              text.size()) != 0)
        return Err{std::string("invalid base64 text")};
    out.resize(written);
    return out;
}

} // namespace

std::string base64_encode(std::span<const uint8_t> bytes)
{
    return encode(bytes);
}

std::string base64url_encode(std::span<const uint8_t> bytes)
{
    std::string out = encode(bytes);
    while (!out.empty() && out.back() == '=')
        out.pop_back();
    for (char& c : out)
        c = c == '+' ? '-' : c == '/' ? '_' : c;
    return out;
}

Result<std::vector<uint8_t>, std::string> base64_decode(std::string_view text)
{
    if (text.size() % 4 != 0)
        return Err{"invalid base64 length " + std::to_string(text.size()) + ", expected a multiple of 4"};
    size_t digits = text.size();
    while (digits > 0 && text.size() - digits < 2 && text[digits - 1] == '=')
        --digits;
    for (size_t i = 0; i < text.size(); ++i) {
        if (i < digits ? !in_alphabet(text[i], false) : text[i] != '=')
            return Err{"invalid base64 character at offset " + std::to_string(i)};
    }
    if (text.size() - digits > 0 && digits % 4 < 2)
        return Err{std::string("invalid base64 padding")};
    return decode_checked(text);
}

Result<std::vector<uint8_t>, std::string> base64url_decode(std::string_view text)
{
    std::string standard(text);
    for (size_t i = 0; i < standard.size(); ++i) {
        char& c = standard[i];
        if (!in_alphabet(c, true))
            return Err{"invalid base64url character at offset " + std::to_string(i)};
        c = c == '-' ? '+' : c == '_' ? '/' : c;
    }
    if (standard.size() % 4 == 1)
        return Err{"invalid base64url length " + std::to_string(standard.size())};
    standard.append((4 - standard.size() % 4) % 4, '=');
    return decode_checked(standard);
}

} // namespace pki::x509
