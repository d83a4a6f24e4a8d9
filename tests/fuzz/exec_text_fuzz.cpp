// The sharer's output and a loaded script's bytes are shown through one conversion: whatever the bytes, what it
// answers must be well-formed UTF-8 without NUL, built only from the bytes before the first NUL, and kept unchanged
// when converted again. Well-formedness is checked here by the byte ranges of the Unicode standard's table of
// well-formed sequences, independently of the decoder under test.
#include "app/exec_text.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool InRange(uint8_t byte, uint8_t low, uint8_t high)
{
    return byte >= low && byte <= high;
}

// The length of the well-formed sequence at p (n bytes there), 0 when none starts there.
size_t WellFormed(const uint8_t* p, size_t n)
{
    const uint8_t b = p[0];
    if (b <= 0x7F)
        return 1;
    uint8_t low = 0x80;
    uint8_t high = 0xBF;
    size_t length = 0;
    if (InRange(b, 0xC2, 0xDF)) {
        length = 2;
    } else if (b == 0xE0) {
        length = 3;
        low = 0xA0;
    } else if (InRange(b, 0xE1, 0xEC) || InRange(b, 0xEE, 0xEF)) {
        length = 3;
    } else if (b == 0xED) {
        length = 3;
        high = 0x9F;
    } else if (b == 0xF0) {
        length = 4;
        low = 0x90;
    } else if (InRange(b, 0xF1, 0xF3)) {
        length = 4;
    } else if (b == 0xF4) {
        length = 4;
        high = 0x8F;
    } else {
        return 0;
    }
    if (length > n || !InRange(p[1], low, high))
        return 0;
    for (size_t i = 2; i < length; ++i)
        if (!InRange(p[i], 0x80, 0xBF))
            return 0;
    return length;
}

bool IsWellFormed(const std::string& text)
{
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    for (size_t i = 0; i < text.size();) {
        const size_t length = WellFormed(p + i, text.size() - i);
        if (length == 0)
            return false;
        i += length;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* bytes = reinterpret_cast<const char*>(data);
    const void* nul = size ? memchr(bytes, 0, size) : nullptr;
    const size_t kept = nul ? static_cast<size_t>(static_cast<const char*>(nul) - bytes) : size;
    const std::string shown = KytExecText_Showable(bytes, size);
    if (shown.find('\0') != std::string::npos || !IsWellFormed(shown) || shown.size() > 3 * kept)
        abort();
    const std::string prefix = kept ? std::string(bytes, kept) : std::string();
    if (IsWellFormed(prefix) != (shown == prefix))
        abort();
    if (KytExecText_Showable(shown.data(), shown.size()) != shown)
        abort();
    if (!KytExecText_Showable(nullptr, size).empty())
        abort();
    return 0;
}
