#include "platform/x11keys/keymap.h"

#include <array>

namespace {

constexpr uint16_t E0 = KYT_SCAN_E0;
constexpr uint16_t EXT = KYT_VK_EXTENDED;

// evdev key codes 84 and up that have a scan code; 1 to 83 are their own scan code.
struct EvdevScan {
    uint16_t evdev;
    uint16_t scan;
};
constexpr EvdevScan EVDEV_SCANS[] = {
    {86, 0x56},       {87, 0x57},       {88, 0x58},       {89, 0x73},
    {92, 0x79},       {93, 0x70},       {94, 0x7B},       {96, E0 | 0x1C},
    {97, E0 | 0x1D},  {98, E0 | 0x35},  {99, E0 | 0x37},  {100, E0 | 0x38},
    {102, E0 | 0x47}, {103, E0 | 0x48}, {104, E0 | 0x49}, {105, E0 | 0x4B},
    {106, E0 | 0x4D}, {107, E0 | 0x4F}, {108, E0 | 0x50}, {109, E0 | 0x51},
    {110, E0 | 0x52}, {111, E0 | 0x53}, {113, E0 | 0x20}, {114, E0 | 0x2E},
    {115, E0 | 0x30}, {116, E0 | 0x5E}, {117, 0x59},      {119, KYT_SCAN_PAUSE},
    {121, 0x7E},      {124, 0x7D},      {125, E0 | 0x5B}, {126, E0 | 0x5C},
    {127, E0 | 0x5D}, {128, E0 | 0x68}, {140, E0 | 0x21}, {142, E0 | 0x5F},
    {155, E0 | 0x6C}, {156, E0 | 0x66}, {157, E0 | 0x6B}, {158, E0 | 0x6A},
    {159, E0 | 0x69}, {163, E0 | 0x19}, {164, E0 | 0x22}, {165, E0 | 0x10},
    {166, E0 | 0x24}, {172, E0 | 0x32}, {173, E0 | 0x67}, {183, 0x64},
    {184, 0x65},      {185, 0x66},      {186, 0x67},      {187, 0x68},
    {188, 0x69},      {189, 0x6A},      {190, 0x6B},      {191, 0x6C},
    {192, 0x6D},      {193, 0x6E},      {194, 0x76},      {217, E0 | 0x65},
    {226, E0 | 0x6D},
};

// Set-1 scan codes without a prefix, as a US keyboard lays them out.
constexpr std::array<uint16_t, 128> PLAIN = [] {
    std::array<uint16_t, 128> t{};
    t[0x01] = 0x1B; // Esc
    for (int i = 0; i < 9; ++i)
        t[0x02 + i] = static_cast<uint16_t>('1' + i);
    t[0x0B] = '0';
    t[0x0C] = 0xBD; // - _
    t[0x0D] = 0xBB; // = +
    t[0x0E] = 0x08; // Backspace
    t[0x0F] = 0x09; // Tab
    const char* row1 = "QWERTYUIOP";
    for (int i = 0; i < 10; ++i)
        t[0x10 + i] = static_cast<uint16_t>(row1[i]);
    t[0x1A] = 0xDB; // [
    t[0x1B] = 0xDD; // ]
    t[0x1C] = 0x0D; // Enter
    t[0x1D] = 0xA2; // left Ctrl
    const char* row2 = "ASDFGHJKL";
    for (int i = 0; i < 9; ++i)
        t[0x1E + i] = static_cast<uint16_t>(row2[i]);
    t[0x27] = 0xBA; // ;
    t[0x28] = 0xDE; // '
    t[0x29] = 0xC0; // `
    t[0x2A] = 0xA0; // left Shift
    t[0x2B] = 0xDC; // backslash
    const char* row3 = "ZXCVBNM";
    for (int i = 0; i < 7; ++i)
        t[0x2C + i] = static_cast<uint16_t>(row3[i]);
    t[0x33] = 0xBC;       // ,
    t[0x34] = 0xBE;       // .
    t[0x35] = 0xBF;       // /
    t[0x36] = 0xA1 | EXT; // right Shift
    t[0x37] = 0x6A;       // keypad *
    t[0x38] = 0xA4;       // left Alt
    t[0x39] = 0x20;       // Space
    t[0x3A] = 0x14;       // Caps Lock
    for (int i = 0; i < 10; ++i)
        t[0x3B + i] = static_cast<uint16_t>(0x70 + i); // F1 - F10
    t[0x45] = 0x90 | EXT;                              // Num Lock
    t[0x46] = 0x91;                                    // Scroll Lock
    // The keypad without Num Lock.
    t[0x47] = 0x24;
    t[0x48] = 0x26;
    t[0x49] = 0x21;
    t[0x4A] = 0x6D;
    t[0x4B] = 0x25;
    t[0x4C] = 0x0C;
    t[0x4D] = 0x27;
    t[0x4E] = 0x6B;
    t[0x4F] = 0x23;
    t[0x50] = 0x28;
    t[0x51] = 0x22;
    t[0x52] = 0x2D;
    t[0x53] = 0x2E;
    t[0x54] = 0x2C; // Alt+SysRq
    t[0x56] = 0xE2; // the key beside the left Shift
    t[0x57] = 0x7A; // F11
    t[0x58] = 0x7B; // F12
    t[0x59] = 0x0C; // keypad =
    for (int i = 0; i < 11; ++i)
        t[0x64 + i] = static_cast<uint16_t>(0x7C + i); // F13 - F23
    t[0x70] = 0x15;                                    // Kana
    t[0x73] = 0xC1;                                    // Ro
    t[0x76] = 0x87;                                    // F24
    t[0x79] = 0x1C;                                    // Convert
    t[0x7B] = 0x1D;                                    // Nonconvert
    t[0x7D] = 0xDC;                                    // Yen
    t[0x7E] = 0xC2;                                    // keypad ,
    return t;
}();

// Scan codes behind E0; every one is an extended key.
constexpr std::array<uint16_t, 128> PREFIXED = [] {
    std::array<uint16_t, 128> t{};
    const std::pair<uint8_t, uint8_t> keys[] = {
        {0x10, 0xB1}, {0x19, 0xB0}, {0x1C, 0x0D}, {0x1D, 0xA3}, {0x20, 0xAD}, {0x21, 0xB7}, {0x22, 0xB3}, {0x24, 0xB2},
        {0x2E, 0xAE}, {0x30, 0xAF}, {0x32, 0xAC}, {0x35, 0x6F}, {0x37, 0x2C}, {0x38, 0xA5}, {0x46, 0x03}, {0x47, 0x24},
        {0x48, 0x26}, {0x49, 0x21}, {0x4B, 0x25}, {0x4D, 0x27}, {0x4F, 0x23}, {0x50, 0x28}, {0x51, 0x22}, {0x52, 0x2D},
        {0x53, 0x2E}, {0x5B, 0x5B}, {0x5C, 0x5C}, {0x5D, 0x5D}, {0x5F, 0x5F}, {0x65, 0xAA}, {0x66, 0xAB}, {0x67, 0xA8},
        {0x68, 0xA9}, {0x69, 0xA7}, {0x6A, 0xA6}, {0x6B, 0xB6}, {0x6C, 0xB4}, {0x6D, 0xB5},
    };
    for (const auto& [scan, vk] : keys)
        t[scan] = vk | EXT;
    return t;
}();

bool IsKeypadScan(uint16_t scan)
{
    return scan >= 0x47 && scan <= 0x53;
}

} // namespace

uint16_t KytKeymap_ScanCodeFromEvdev(uint32_t evdev)
{
    if (evdev >= 1 && evdev <= 83)
        return static_cast<uint16_t>(evdev);
    for (const EvdevScan& entry : EVDEV_SCANS) {
        if (entry.evdev == evdev)
            return entry.scan;
    }
    return 0;
}

uint16_t KytKeymap_VkFromScanCode(uint16_t scanCode)
{
    if (scanCode == KYT_SCAN_PAUSE)
        return 0x13;
    const uint16_t prefix = scanCode & 0xFF00;
    const uint8_t code = static_cast<uint8_t>(scanCode & 0xFF);
    if (code >= 128)
        return 0;
    if (prefix == 0)
        return PLAIN[code];
    if (prefix == E0)
        return PREFIXED[code];
    return 0;
}

uint8_t KytKeymap_VkFromKeysym(uint32_t keysym)
{
    if (keysym >= 'a' && keysym <= 'z')
        return static_cast<uint8_t>(keysym - 'a' + 'A');
    if ((keysym >= 'A' && keysym <= 'Z') || (keysym >= '0' && keysym <= '9'))
        return static_cast<uint8_t>(keysym);
    if (keysym >= 0xFFB0 && keysym <= 0xFFB9) // KP_0 - KP_9
        return static_cast<uint8_t>(0x60 + (keysym - 0xFFB0));
    switch (keysym) {
    case 0xFFAE: // KP_Decimal
        return 0x6E;
    case 0xFF95: // KP_Home
        return 0x24;
    case 0xFF96: // KP_Left
        return 0x25;
    case 0xFF97: // KP_Up
        return 0x26;
    case 0xFF98: // KP_Right
        return 0x27;
    case 0xFF99: // KP_Down
        return 0x28;
    case 0xFF9A: // KP_Prior
        return 0x21;
    case 0xFF9B: // KP_Next
        return 0x22;
    case 0xFF9C: // KP_End
        return 0x23;
    case 0xFF9D: // KP_Begin
        return 0x0C;
    case 0xFF9E: // KP_Insert
        return 0x2D;
    case 0xFF9F: // KP_Delete
        return 0x2E;
    case 0xFFE1: // Shift_L
        return 0xA0;
    case 0xFFE2: // Shift_R
        return 0xA1;
    case 0xFFE3: // Control_L
        return 0xA2;
    case 0xFFE4: // Control_R
        return 0xA3;
    case 0xFFE7: // Meta_L
    case 0xFFE9: // Alt_L
        return 0xA4;
    case 0xFFE8: // Meta_R
    case 0xFFEA: // Alt_R
    case 0xFE03: // ISO_Level3_Shift (AltGr)
        return 0xA5;
    case 0xFFEB: // Super_L
        return 0x5B;
    case 0xFFEC: // Super_R
        return 0x5C;
    default:
        return 0;
    }
}

int KytKeymap_Translate(uint32_t xKeycode, uint32_t keysym, KytKeymapKey* key)
{
    if (!key)
        return 0;
    *key = KytKeymapKey{};
    const uint16_t scan = xKeycode >= 8 ? KytKeymap_ScanCodeFromEvdev(xKeycode - 8) : 0;
    const uint16_t byScan = KytKeymap_VkFromScanCode(scan);
    const uint8_t byKeysym = KytKeymap_VkFromKeysym(keysym);
    key->scanCode = scan;
    key->extended = (byScan & EXT) != 0 || (scan & 0xFF00) == E0;

    const bool keypadKeysym = byKeysym == 0x0C || byKeysym == 0x6E || (byKeysym >= 0x21 && byKeysym <= 0x2E) ||
                              (byKeysym >= 0x60 && byKeysym <= 0x69);
    const bool modifierKeysym = byKeysym >= 0xA0 || byKeysym == 0x5B || byKeysym == 0x5C;
    if (modifierKeysym) {
        key->vk = byKeysym;
    } else if (keypadKeysym) {
        // The keypad's own keys follow Num Lock through the keysym; elsewhere these keysyms do not decide.
        key->vk = IsKeypadScan(scan) || scan == 0 ? byKeysym : static_cast<uint8_t>(byScan & 0xFF);
    } else if (byKeysym) {
        key->vk = byKeysym; // letters and digits of the layout
    } else {
        key->vk = static_cast<uint8_t>(byScan & 0xFF);
    }
    return key->vk ? 1 : 0;
}
