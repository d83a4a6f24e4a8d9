/*
 * Turns raw bytes into valid UTF-8 text, walking from the start to the first NUL or the given size
 * and letting a strict decoder decide how far each step goes.
 */
#include "app/exec_text.h"

#include <cstdint>

namespace {

// The length of the valid UTF-8 sequence at p (at most n bytes there), 0 when none starts there.
size_t SequenceLength(const uint8_t* p, size_t n)
{
    const uint8_t lead = p[0];
    if (lead < 0x80)
        return 1;
    size_t length = 0;
    uint32_t minimum = 0;
    uint32_t value = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        minimum = 0x80;
        value = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        minimum = 0x800;
        value = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        minimum = 0x10000;
        value = lead & 0x07;
    } else {
        return 0;
    }
    if (length > n)
        return 0;
    for (size_t i = 1; i < length; ++i) {
        if ((p[i] & 0xC0) != 0x80)
            return 0;
        value = (value << 6) | (p[i] & 0x3F);
    }
    // Refuses overlong forms, values above U+10FFFF and surrogates: C3 A9 gives 3 * 64 + 41 = 233
    // and passes, C0 80 gives 0, below the minimum 0x80, and fails.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return 0;
    return length;
}

} // namespace

std::string KytExecText_Showable(const char* data, size_t size)
{
    std::string out;
    if (!data)
        return out;
    const auto* p = reinterpret_cast<const uint8_t*>(data);
    out.reserve(size);
    size_t i = 0;
    while (i < size && p[i] != 0) {
        const size_t length = SequenceLength(p + i, size - i);
        if (length == 0) {
            // Only one byte is skipped for a mark, so a valid character right after a bad byte is
            // still found.
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        out.append(data + i, length);
        i += length;
    }
    return out;
}
