#include "pki/x509/base64.h"

#include <openssl/evp.h>

#include <algorithm>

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
    std::string out;
    out.reserve(4 * ((bytes.size() + 2) / 3) + 1);
    // EVP_EncodeBlock counts in int: pieces of a multiple of three bytes join without padding between them.
    constexpr size_t kPiece = 3 * (size_t{1} << 20);
    size_t at = 0;
    do {
        const size_t n = std::min(kPiece, bytes.size() - at);
        const size_t before = out.size();
        out.resize(before + 4 * ((n + 2) / 3) + 1); // room for the NUL it writes
        const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + before), bytes.data() + at,
                                            static_cast<int>(n));
        out.resize(before + static_cast<size_t>(written));
        at += n;
    } while (at < bytes.size());
    return out;
}

// `text` holds only alphabet characters (standard form) followed by its padding, a multiple of four in all; checks
// done by the callers, so OpenSSL's block decoder (fast, and lenient about white space we have refused already)
// sees only valid text. It writes three bytes per four characters, padding included; the padding's bytes are cut.
Result<std::vector<uint8_t>, std::string> decode_checked(std::string_view text)
{
    std::vector<uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    constexpr size_t kPiece = 4 * (1u << 20);
    for (size_t at = 0; at < text.size(); at += kPiece) {
        const std::string_view piece = text.substr(at, kPiece);
        const size_t before = out.size();
        out.resize(before + piece.size() / 4 * 3);
        if (EVP_DecodeBlock(out.data() + before, reinterpret_cast<const unsigned char*>(piece.data()),
                            static_cast<int>(piece.size())) < 0)
            return Err{std::string("invalid base64 text")};
    }
    size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=')
        ++padding;
    out.resize(out.size() - padding);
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
