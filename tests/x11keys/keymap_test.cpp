// The key map: X key codes of a US keyboard to virtual keys and the extended flag, and the scan-code tables next
// to WinPR's own (an independent table of the same Windows layout).
#include "platform/x11keys/keymap.h"

#include <winpr/input.h>

#include <gtest/gtest.h>

#include <set>

namespace {

// One row of the translation table: the key code and keysym fed in, and the virtual key and flag
// that must come out. The name only labels a failure.
struct Case {
    const char* name;
    // X key codes on Linux are the evdev code plus 8, so 38 here is evdev 30, the A position.
    uint32_t xKeycode;
    uint32_t keysym;
    uint8_t vk;
    // Tells apart keys that share a virtual key: Enter and keypad Enter are both 13, and only the
    // keypad one expects true.
    bool extended;
};

TEST(Keymap, TranslatesUsKeysWithTheirExtendedFlag)
{
    // Several rows reuse a key code with another keysym, to pin down which input decides. Code 79
    // must give 0x67 for keysym 0xFFB7 but 36 for 0xFF95, and code 24 with 'a' must give 'A',
    // whatever its US position. Keysym 0x21 must still give '1': taken as a virtual key it would
    // be 33, the Page Up value below.
    const Case cases[] = {
        {"a", 38, 'a', 'A', false},
        {"shifted A", 38, 'A', 'A', false},
        {"1", 10, '1', '1', false},
        {"shifted 1 (!)", 10, 0x21, '1', false},
        {"Esc", 9, 0xFF1B, 27, false},
        {"Tab", 23, 0xFF09, 9, false},
        {"Enter", 36, 0xFF0D, 13, false},
        {"keypad Enter", 104, 0xFF8D, 13, true},
        {"Backspace", 22, 0xFF08, 8, false},
        {"minus", 20, '-', 0xBD, false},
        {"equal", 21, '=', 0xBB, false},
        {"left Shift", 50, 0xFFE1, 160, false},
        {"right Shift", 62, 0xFFE2, 161, true},
        {"left Ctrl", 37, 0xFFE3, 162, false},
        {"right Ctrl", 105, 0xFFE4, 163, true},
        {"left Alt", 64, 0xFFE9, 164, false},
        {"AltGr", 108, 0xFE03, 165, true},
        {"right Alt", 108, 0xFFEA, 165, true},
        {"left Windows", 133, 0xFFEB, 91, true},
        {"right Windows", 134, 0xFFEC, 92, true},
        {"menu", 135, 0xFF67, 93, true},
        {"Caps Lock", 66, 0xFFE5, 20, false},
        {"Num Lock", 77, 0xFF7F, 144, true},
        {"Scroll Lock", 78, 0xFF14, 145, false},
        {"Pause", 127, 0xFF13, 19, false},
        {"Print", 107, 0xFF61, 44, true},
        {"Insert", 118, 0xFF63, 45, true},
        {"Delete", 119, 0xFFFF, 46, true},
        {"Home", 110, 0xFF50, 36, true},
        {"End", 115, 0xFF57, 35, true},
        {"Page Up", 112, 0xFF55, 33, true},
        {"Page Down", 117, 0xFF56, 34, true},
        {"left", 113, 0xFF51, 37, true},
        {"up", 111, 0xFF52, 38, true},
        {"right", 114, 0xFF53, 39, true},
        {"down", 116, 0xFF54, 40, true},
        {"F1", 67, 0xFFBE, 0x70, false},
        {"F11", 95, 0xFFC8, 0x7A, false},
        {"F12", 96, 0xFFC9, 0x7B, false},
        {"keypad 7 with Num Lock", 79, 0xFFB7, 0x67, false},
        {"keypad 7 without Num Lock", 79, 0xFF95, 36, false},
        {"keypad 8 without Num Lock", 80, 0xFF97, 38, false},
        {"keypad decimal", 91, 0xFFAE, 0x6E, false},
        {"keypad delete", 91, 0xFF9F, 46, false},
        {"keypad divide", 106, 0xFFAF, 0x6F, true},
        {"keypad multiply", 63, 0xFFAA, 0x6A, false},
        {"keypad minus", 82, 0xFFAD, 0x6D, false},
        {"keypad plus", 86, 0xFFAB, 0x6B, false},
        {"AZERTY a key gives Q", 24, 'a', 'A', false},
        {"Caps Lock remapped to Ctrl", 66, 0xFFE3, 162, false},
        {"grave", 49, '`', 0xC0, false},
        {"102nd key", 94, '<', 0xE2, false},
    };
    for (const Case& c : cases) {
        KytKeymapKey key;
        // The result is read only after a return of 1. ASSERT leaves the whole test on the first
        // untranslated row, so later rows do not run.
        ASSERT_EQ(KytKeymap_Translate(c.xKeycode, c.keysym, &key), 1) << c.name;
        EXPECT_EQ(key.vk, c.vk) << c.name;
        EXPECT_EQ(key.extended, c.extended) << c.name;
    }
}

TEST(Keymap, UnknownKeysHaveNoVirtualKey)
{
    KytKeymapKey key;
    EXPECT_EQ(KytKeymap_Translate(0, 0, &key), 0);
    EXPECT_EQ(KytKeymap_Translate(7, 0, &key), 0);
    EXPECT_EQ(KytKeymap_Translate(255, 0x1008FF99, &key), 0);
    // The same code and keysym translate in the table above, so the null output pointer alone must
    // cause the 0.
    EXPECT_EQ(KytKeymap_Translate(38, 'a', nullptr), 0);
    EXPECT_EQ(KytKeymap_VkFromScanCode(0x00), 0);
    EXPECT_EQ(KytKeymap_VkFromScanCode(0xE0FF), 0);
    // The low byte 0x34 is an ordinary scan code, so an unknown prefix must be rejected rather
    // than masked off.
    EXPECT_EQ(KytKeymap_VkFromScanCode(0x1234), 0);
    EXPECT_EQ(KytKeymap_ScanCodeFromEvdev(0), 0);
    EXPECT_EQ(KytKeymap_ScanCodeFromEvdev(100000), 0);
}

TEST(Keymap, ScanCodesMatchWinPrForTheMainBlock)
{
    // Where our table follows the keys' own meaning (the keypad without Num Lock; its digits come from the
    // keysym) it parts from WinPR's.
    const std::set<uint16_t> ours = {0x47, 0x48, 0x49, 0x4B, 0x4C, 0x4D, 0x4F, 0x50, 0x51, 0x52, 0x53};
    int compared = 0;
    // The main block and the E0 keys; WinPR's type-4 table leaves out the Japanese keys between them.
    for (uint32_t evdev = 1; evdev <= 111; ++evdev) {
        if (evdev > 88 && evdev < 96)
            continue;
        const uint16_t scan = KytKeymap_ScanCodeFromEvdev(evdev);
        // The set holds full 16-bit codes, so only the unprefixed keypad codes are skipped; their
        // E0 twins, the separate navigation keys, are still compared.
        if (scan == 0 || scan == KYT_SCAN_PAUSE || ours.count(scan))
            continue;
        // WinPR takes the E0 prefix as a flag bit beside the low byte, not as a high byte.
        const DWORD rdp = (scan & 0xFF) | ((scan & 0xFF00) == KYT_SCAN_E0 ? KBDEXT : 0);
        const DWORD theirs = GetVirtualKeyCodeFromVirtualScanCode(rdp, 4) & 0xFF;
        if (theirs == 0)
            continue;
        // Both sides are cut to the low byte, so this compares virtual keys only; the extended
        // flag is not checked here.
        EXPECT_EQ(KytKeymap_VkFromScanCode(scan) & 0xFF, theirs) << "evdev " << evdev << " scan " << std::hex << scan;
        ++compared;
    }
    // Keeps the test from passing on skips alone: of 111 codes, 7 fall in the gap, and more than
    // 80 of the other 104 must reach the comparison.
    EXPECT_GT(compared, 80);
}

} // namespace
