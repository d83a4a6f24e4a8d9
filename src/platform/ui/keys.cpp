/*
 * Converts between virtual keys and scan codes and gives the English name of a key, all from fixed
 * tables. MapVirtualKeyW walks the first table in either direction; GetKeyNameTextW takes the scan
 * code and the extended bit from the bits of a key message and searches the second. The tables
 * meet in the scan code: a code from the first, shifted left by 16, is what the name lookup reads.
 * Neither function keeps state or looks at the user's keyboard layout.
 */
#include "platform/ui/keys.h"

#include <cstdint>

namespace kyt::win {
namespace {

// The order of the rows matters, because the lookup from scan code to virtual key returns the
// first match. Scan code 0x2A gives 0x10 and not 0xA0, and 0x53 gives 0x2E and not 0x6E. A new row
// that repeats a scan code belongs after the row that should keep answering for it.
struct VkScan {
    uint8_t vk;
    uint8_t scan;
};

// The US layout's scan code of every virtual key that has one.
constexpr VkScan kVkScan[] = {
    {0x08, 0x0E}, {0x09, 0x0F}, {0x0D, 0x1C}, {0x10, 0x2A}, {0x11, 0x1D}, {0x12, 0x38}, {0x13, 0x45}, {0x14, 0x3A},
    {0x1B, 0x01}, {0x20, 0x39}, {0x21, 0x49}, {0x22, 0x51}, {0x23, 0x4F}, {0x24, 0x47}, {0x25, 0x4B}, {0x26, 0x48},
    {0x27, 0x4D}, {0x28, 0x50}, {0x2C, 0x54}, {0x2D, 0x52}, {0x2E, 0x53}, {'0', 0x0B},  {'1', 0x02},  {'2', 0x03},
    {'3', 0x04},  {'4', 0x05},  {'5', 0x06},  {'6', 0x07},  {'7', 0x08},  {'8', 0x09},  {'9', 0x0A},  {'A', 0x1E},
    {'B', 0x30},  {'C', 0x2E},  {'D', 0x20},  {'E', 0x12},  {'F', 0x21},  {'G', 0x22},  {'H', 0x23},  {'I', 0x17},
    {'J', 0x24},  {'K', 0x25},  {'L', 0x26},  {'M', 0x32},  {'N', 0x31},  {'O', 0x18},  {'P', 0x19},  {'Q', 0x10},
    {'R', 0x13},  {'S', 0x1F},  {'T', 0x14},  {'U', 0x16},  {'V', 0x2F},  {'W', 0x11},  {'X', 0x2D},  {'Y', 0x15},
    {'Z', 0x2C},  {0x5B, 0x5B}, {0x5C, 0x5C}, {0x5D, 0x5D}, {0x60, 0x52}, {0x61, 0x4F}, {0x62, 0x50}, {0x63, 0x51},
    {0x64, 0x4B}, {0x65, 0x4C}, {0x66, 0x4D}, {0x67, 0x47}, {0x68, 0x48}, {0x69, 0x49}, {0x6A, 0x37}, {0x6B, 0x4E},
    {0x6D, 0x4A}, {0x6E, 0x53}, {0x6F, 0x35}, {0x70, 0x3B}, {0x71, 0x3C}, {0x72, 0x3D}, {0x73, 0x3E}, {0x74, 0x3F},
    {0x75, 0x40}, {0x76, 0x41}, {0x77, 0x42}, {0x78, 0x43}, {0x79, 0x44}, {0x7A, 0x57}, {0x7B, 0x58}, {0x90, 0x45},
    {0x91, 0x46}, {0xA0, 0x2A}, {0xA1, 0x36}, {0xA2, 0x1D}, {0xA3, 0x1D}, {0xA4, 0x38}, {0xA5, 0x38}, {0xBA, 0x27},
    {0xBB, 0x0D}, {0xBC, 0x33}, {0xBD, 0x0C}, {0xBE, 0x34}, {0xBF, 0x35}, {0xC0, 0x29}, {0xDB, 0x1A}, {0xDC, 0x2B},
    {0xDD, 0x1B}, {0xDE, 0x28},
};

// A null plain name marks a code that has a name only with the extended bit, such as 0x5B; without
// the bit its lookup ends with an empty string.
struct ScanName {
    uint8_t scan;
    const char* plain;    // without the extended bit
    const char* extended; // with it; null: the plain name
};

// Each scan code may stand here once, since the search stops at the first match. Names must be
// ASCII, because they are copied as one WCHAR per byte.
constexpr ScanName kNames[] = {
    {0x01, "Esc", nullptr},
    {0x02, "1", nullptr},
    {0x03, "2", nullptr},
    {0x04, "3", nullptr},
    {0x05, "4", nullptr},
    {0x06, "5", nullptr},
    {0x07, "6", nullptr},
    {0x08, "7", nullptr},
    {0x09, "8", nullptr},
    {0x0A, "9", nullptr},
    {0x0B, "0", nullptr},
    {0x0C, "-", nullptr},
    {0x0D, "=", nullptr},
    {0x0E, "Backspace", nullptr},
    {0x0F, "Tab", nullptr},
    {0x10, "Q", nullptr},
    {0x11, "W", nullptr},
    {0x12, "E", nullptr},
    {0x13, "R", nullptr},
    {0x14, "T", nullptr},
    {0x15, "Y", nullptr},
    {0x16, "U", nullptr},
    {0x17, "I", nullptr},
    {0x18, "O", nullptr},
    {0x19, "P", nullptr},
    {0x1A, "[", nullptr},
    {0x1B, "]", nullptr},
    {0x1C, "Enter", "Num Enter"},
    {0x1D, "Ctrl", "Right Ctrl"},
    {0x1E, "A", nullptr},
    {0x1F, "S", nullptr},
    {0x20, "D", nullptr},
    {0x21, "F", nullptr},
    {0x22, "G", nullptr},
    {0x23, "H", nullptr},
    {0x24, "J", nullptr},
    {0x25, "K", nullptr},
    {0x26, "L", nullptr},
    {0x27, ";", nullptr},
    {0x28, "'", nullptr},
    {0x29, "`", nullptr},
    {0x2A, "Shift", nullptr},
    {0x2B, "\\", nullptr},
    {0x2C, "Z", nullptr},
    {0x2D, "X", nullptr},
    {0x2E, "C", nullptr},
    {0x2F, "V", nullptr},
    {0x30, "B", nullptr},
    {0x31, "N", nullptr},
    {0x32, "M", nullptr},
    {0x33, ",", nullptr},
    {0x34, ".", nullptr},
    {0x35, "/", "Num /"},
    {0x36, "Right Shift", nullptr},
    {0x37, "Num *", "Prnt Scrn"},
    {0x38, "Alt", "Right Alt"},
    {0x39, "Space", nullptr},
    {0x3A, "Caps Lock", nullptr},
    {0x3B, "F1", nullptr},
    {0x3C, "F2", nullptr},
    {0x3D, "F3", nullptr},
    {0x3E, "F4", nullptr},
    {0x3F, "F5", nullptr},
    {0x40, "F6", nullptr},
    {0x41, "F7", nullptr},
    {0x42, "F8", nullptr},
    {0x43, "F9", nullptr},
    {0x44, "F10", nullptr},
    {0x45, "Pause", "Num Lock"},
    {0x46, "Scroll Lock", "Break"},
    {0x47, "Num 7", "Home"},
    {0x48, "Num 8", "Up"},
    {0x49, "Num 9", "Page Up"},
    {0x4A, "Num -", nullptr},
    {0x4B, "Num 4", "Left"},
    {0x4C, "Num 5", nullptr},
    {0x4D, "Num 6", "Right"},
    {0x4E, "Num +", nullptr},
    {0x4F, "Num 1", "End"},
    {0x50, "Num 2", "Down"},
    {0x51, "Num 3", "Page Down"},
    {0x52, "Num 0", "Insert"},
    {0x53, "Num Del", "Delete"},
    {0x54, "Sys Req", nullptr},
    {0x57, "F11", nullptr},
    {0x58, "F12", nullptr},
    {0x5B, nullptr, "Left Windows"},
    {0x5C, nullptr, "Right Windows"},
    {0x5D, nullptr, "Application"},
};

} // namespace

// Any other map type gives 0, as does a code that is not in the table. A round trip can lose the
// side of a modifier: 0xA3 maps to 0x1D, and 0x1D maps back to 0x11. The result carries no
// extended mark either, so a caller building key message bits has to add that itself.
UINT MapVirtualKeyW(UINT code, UINT mapType)
{
    for (const VkScan& e : kVkScan) {
        if (mapType == MAPVK_VK_TO_VSC && e.vk == code)
            return e.scan;
        if (mapType == MAPVK_VSC_TO_VK && e.scan == code)
            return e.vk;
    }
    return 0;
}

int GetKeyNameTextW(LPARAM lParam, WCHAR* buffer, int size)
{
    // The size counts the terminator; with no room even for that, nothing is written.
    if (!buffer || size <= 0)
        return 0;
    // Written first, so that the failing returns below leave an empty string.
    buffer[0] = 0;
    const auto bits = static_cast<uint32_t>(lParam);
    // With lParam 0x014B0000 the scan code is 0x4B and bit 24 is set, which gives Left; 0x004B0000
    // gives Num 4.
    const auto scan = static_cast<uint8_t>((bits >> 16) & 0xFF);
    const bool extended = (bits & (1u << 24)) != 0;
    for (const ScanName& e : kNames) {
        if (e.scan != scan)
            continue;
        // The extended bit counts only where the row has a second name: scan code 0x1E is A with
        // or without it.
        const char* name = extended && e.extended ? e.extended : e.plain;
        if (!name)
            return 0;
        int n = 0;
        // One place is kept for the terminator, and a longer name is cut without notice: size 4
        // turns Space into Spa and returns 3.
        while (name[n] && n < size - 1) {
            // The step through unsigned char keeps a byte above 0x7F from being sign-extended.
            buffer[n] = static_cast<WCHAR>(static_cast<unsigned char>(name[n]));
            ++n;
        }
        buffer[n] = 0;
        return n;
    }
    return 0;
}

} // namespace kyt::win
