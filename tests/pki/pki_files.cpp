/*
 * Locates and reads test data and converts byte strings for comparison. A fixture name is resolved
 * against the source directory compiled in as KYT_SOURCE_DIR, so tests find their files from any
 * working directory.
 */
#include "pki_files.h"

#include "support/https_server.h"

namespace kyt_test {

std::string PkiFixturePath(const std::string& name)
{
    return std::string(KYT_SOURCE_DIR) + "/tests/pki/data/" + name;
}

std::string PkiFixture(const std::string& name)
{
    return ReadFileText(PkiFixturePath(name));
}

std::vector<uint8_t> Bytes(std::string_view text)
{
    return {text.begin(), text.end()};
}

std::vector<uint8_t> FromHex(std::string_view hex)
{
    auto nibble = [](char c) {
        return c >= 'a' ? c - 'a' + 10 : c >= 'A' ? c - 'A' + 10 : c - '0';
    };
    std::vector<uint8_t> out;
    // -1 means no digit is waiting. For "4F", 4 waits here until F completes the byte: 4 << 4 | 15
    // = 0x4F.
    int high = -1;
    for (char c : hex) {
        if (c == ' ' || c == '\n')
            continue;
        if (high < 0) {
            high = nibble(c);
        } else {
            out.push_back(static_cast<uint8_t>(high << 4 | nibble(c)));
            high = -1;
        }
    }
    return out;
}

std::string ToHex(const std::vector<uint8_t>& bytes)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 15]);
    }
    return out;
}

} // namespace kyt_test
