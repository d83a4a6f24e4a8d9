// Injectors: the XTest injector carries out input records on an X display; the recording injector keeps them
// for inspection, with a settable toggle state and virtual screen.
//
// XTest mapping: absolute positions become root pixels over the virtual screen (the X screen); buttons left,
// right, middle, first and second extra go to X buttons 1, 3, 2, 8, 9; each 120 units of wheel are one click of
// button 4 (up) or 5 (down), of the horizontal wheel one of 7 (right) or 6 (left), the remainder kept for the
// next event; a key goes by its scan code (the set-1 code of the IBM enhanced keyboard, from the virtual key when
// none is given) to the evdev key code plus 8; a Unicode character is typed on the layout's own key for its keysym
// (with Shift when it is on the second level) while no modifier is in force, else on one of a few spare key codes
// mapped to the keysym on both levels (the one that types it already, else the one used longest ago), so that a
// client translating its key events late still reads the characters typed in a burst; the lock states come from the XKB indicators "Caps Lock", "Num Lock" and
// "Scroll Lock".
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/x11/input.h"

// The X key code of a set-1 scan code (0x100 = the E0-prefixed form) on an evdev keyboard; 0 when none.
uint32_t KytInjector_ScanCodeToKeycode(uint16_t scanCode);
// The keysym of a code point: Latin-1 printables as themselves, others 0x01000000 + the code point.
uint32_t KytInjector_CodePointToKeysym(uint32_t codePoint);

// Opens its own connection to the display (null: $DISPLAY); null when the display or XTest is unavailable.
KytInjector* KytInjector_NewXTest(const char* displayName);
void KytInjector_Free(KytInjector* injector); // null ignored

class KytRecordingInjector : public KytInjector {
public:
    void Inject(const KytOsInput* inputs, uint32_t count) override;
    uint16_t GetToggleKeys() override;
    void GetVirtualScreen(int32_t* left, int32_t* top, int32_t* width, int32_t* height) override;

    void SetToggleKeys(uint16_t keys);
    void SetVirtualScreen(int32_t left, int32_t top, int32_t width, int32_t height);
    // Each Inject call is one batch, in order.
    std::vector<std::vector<KytOsInput>> Batches();
    std::vector<KytOsInput> Inputs(); // all batches joined
    void Clear();

private:
    std::mutex lock_;
    std::vector<std::vector<KytOsInput>> batches_;
    uint16_t toggles_ = 0;
    int32_t screen_[4] = {0, 0, 1920, 1080};
};
