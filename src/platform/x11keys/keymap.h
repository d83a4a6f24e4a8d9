// The viewer's key map: X key codes (evdev numbering + 8) to PC scan codes (set 1) to Windows virtual keys, laid
// out as a US keyboard. Letters and digits follow the layout through their keysym, as Windows maps them per layout;
// the keypad follows its keysym too (Num Lock decides between digits and navigation), and the modifiers take their
// side from the keysym. The extended flag is the scan code's E0 prefix and the keys Windows marks extended.
#pragma once

#include <cstdint>

// A scan code: the set-1 byte, with KYT_SCAN_E0 for the keys sent behind an E0 prefix; Pause is its own code.
constexpr uint16_t KYT_SCAN_E0 = 0xE000;
constexpr uint16_t KYT_SCAN_PAUSE = 0xE11D; // E1 1D 45

// A virtual key from the scan-code table: the low byte, with KYT_VK_EXTENDED for the keys Windows reports with the
// extended flag (every E0 key, Num Lock and the right Shift).
constexpr uint16_t KYT_VK_EXTENDED = 0x0100;

struct KytKeymapKey {
    uint8_t vk = 0;
    bool extended = false;
    uint16_t scanCode = 0;
};

// The scan code of an evdev key code (the X key code minus 8); 0 for keys without one.
uint16_t KytKeymap_ScanCodeFromEvdev(uint32_t evdev);
// The US-positional virtual key of a scan code, with KYT_VK_EXTENDED; 0 for an unknown code.
uint16_t KytKeymap_VkFromScanCode(uint16_t scanCode);
// The virtual key a keysym decides by itself: letters, digits, the keypad and the modifiers; 0 for every other.
uint8_t KytKeymap_VkFromKeysym(uint32_t keysym);
// One X key event to its virtual key: 1, or 0 for a key without a virtual key.
int KytKeymap_Translate(uint32_t xKeycode, uint32_t keysym, KytKeymapKey* key);
