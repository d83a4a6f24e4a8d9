#include "support/wire.h"

#include <gtest/gtest.h>

namespace kyt_test {
namespace {

int DigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

std::vector<uint8_t> FromHex(const std::string& hex)
{
    std::vector<uint8_t> bytes;
    int high = -1;
    for (char c : hex) {
        if (c == ' ' || c == '|')
            continue;
        const int value = DigitValue(c);
        if (value < 0) {
            ADD_FAILURE() << "not a hex digit '" << c << "' in \"" << hex << "\"";
            continue;
        }
        if (high < 0) {
            high = value;
        } else {
            bytes.push_back(static_cast<uint8_t>(high << 4 | value));
            high = -1;
        }
    }
    if (high >= 0)
        ADD_FAILURE() << "odd number of hex digits in \"" << hex << "\"";
    return bytes;
}

std::string ToHex(const uint8_t* data, size_t n)
{
    static const char* digits = "0123456789ABCDEF";
    std::string hex;
    for (size_t i = 0; i < n; ++i) {
        hex += digits[data[i] >> 4];
        hex += digits[data[i] & 15];
    }
    return hex;
}

std::string Canonical(const std::string& hex)
{
    const std::vector<uint8_t> bytes = FromHex(hex);
    return ToHex(bytes.data(), bytes.size());
}

WriteStream::WriteStream()
{
    KytStream_Init(&s, nullptr, 16, true);
}

WriteStream::~WriteStream()
{
    KytStream_Uninit(&s);
}

std::string WriteStream::Written() const
{
    return ToHex(s.buffer, KytStream_GetPosition(&s));
}

// The range copy allocates exactly the bytes' size, so the first byte past them is outside the block; an empty
// copy still gets a block of its own so the stream has a buffer.
ReadStream::ReadStream(const std::vector<uint8_t>& b) : bytes(b.begin(), b.end())
{
    bytes.reserve(1);
    KytStream_Init(&s, bytes.data(), bytes.size(), false);
}

ReadStream::~ReadStream()
{
    KytStream_Uninit(&s);
}

} // namespace kyt_test
