/*
 * Turns decoded input events into records of the INPUT layout and passes them on through
 * KytInjection_Deliver. The mouse rule compares each event with the position and button bits kept
 * in KytInjectionState and sends just the differences, so the events of one state must come in
 * order. The lock rule compares with the injector's live toggle state instead, and the other rules
 * keep nothing between calls. There is no locking here, so callers that share a state have to take
 * turns.
 */
#include "platform/x11/input.h"

#include <winpr/input.h>

#include <cstddef>
#include <cstdint>
#include <iterator>

namespace {

// One button's bit in the event mask and the flags for its press and release. The two extra
// buttons share the same flags, so `data` is what tells them apart.
struct ButtonRule {
    uint8_t bit;
    uint32_t down;
    uint32_t up;
    uint32_t data;
};

// Several buttons changing in one event are injected in the order of this table.
constexpr ButtonRule BUTTONS[] = {
    {KYT_INPUT_BUTTON_LEFT, KYT_MOUSEEVENTF_LEFTDOWN, KYT_MOUSEEVENTF_LEFTUP, 0},
    {KYT_INPUT_BUTTON_RIGHT, KYT_MOUSEEVENTF_RIGHTDOWN, KYT_MOUSEEVENTF_RIGHTUP, 0},
    {KYT_INPUT_BUTTON_MIDDLE, KYT_MOUSEEVENTF_MIDDLEDOWN, KYT_MOUSEEVENTF_MIDDLEUP, 0},
    {KYT_INPUT_BUTTON_X1, KYT_MOUSEEVENTF_XDOWN, KYT_MOUSEEVENTF_XUP, KYT_XBUTTON1},
    {KYT_INPUT_BUTTON_X2, KYT_MOUSEEVENTF_XDOWN, KYT_MOUSEEVENTF_XUP, KYT_XBUTTON2},
};

// A lock key with the flags for one full keystroke; both sets are stored because Num Lock carries
// the extended flag on press and release alike.
struct LockRule {
    uint16_t bit;
    uint16_t virtualKey;
    uint32_t pressFlags;
    uint32_t releaseFlags;
};

constexpr LockRule LOCKS[] = {
    {KYT_INPUT_TOGGLE_SCROLL_LOCK, 0x91, 0, KYT_KEYEVENTF_KEYUP},
    {KYT_INPUT_TOGGLE_NUM_LOCK, 0x90, KYT_KEYEVENTF_EXTENDEDKEY, KYT_KEYEVENTF_EXTENDEDKEY | KYT_KEYEVENTF_KEYUP},
    {KYT_INPUT_TOGGLE_CAPS_LOCK, 0x14, 0, KYT_KEYEVENTF_KEYUP},
    {KYT_INPUT_TOGGLE_KANA, 0x15, 0, KYT_KEYEVENTF_KEYUP},
};

constexpr uint16_t VK_CONTROL_KEY = 0x11;
constexpr uint16_t VK_MENU_KEY = 0x12;

// The zeroed record leaves time and padding at 0, and the marker goes on here so that no mouse or
// wheel input lacks it.
KytOsInput MouseInput(int32_t dx, int32_t dy, uint32_t flags, uint32_t data)
{
    KytOsInput input{};
    input.type = KYT_INPUT_MOUSE;
    input.mouse.dx = dx;
    input.mouse.dy = dy;
    input.mouse.mouseData = data;
    input.mouse.flags = flags;
    input.mouse.extraInfo = KYT_INPUT_MARKER;
    return input;
}

// Keyboard records keep extraInfo at 0, unlike mouse records. For a Unicode record, scanCode
// carries a UTF-16 unit and virtualKey is 0.
KytOsInput KeyInput(uint16_t virtualKey, uint16_t scanCode, uint32_t flags)
{
    KytOsInput input{};
    input.type = KYT_INPUT_KEYBOARD;
    input.keyboard.virtualKey = virtualKey;
    input.keyboard.scanCode = scanCode;
    input.keyboard.flags = flags;
    return input;
}

// Decodes exactly one UTF-8 sequence of `length` bytes into a code point; false for anything else (overlong
// forms, surrogates, values above U+10FFFF, a wrong number of continuation bytes).
bool DecodeUtf8(const uint8_t* bytes, uint32_t length, uint32_t* codePoint)
{
    // Smallest code point that needs each length; the bytes C0 80 decode to 0, which is below
    // 0x80, and are refused as overlong.
    static constexpr uint32_t MIN_VALUE[] = {0, 0x80, 0x800, 0x10000};
    uint8_t first = bytes[0];
    uint32_t expected;
    uint32_t value;
    if (first < 0x80) {
        expected = 1;
        value = first;
    } else if ((first & 0xE0) == 0xC0) {
        expected = 2;
        value = first & 0x1F;
    } else if ((first & 0xF0) == 0xE0) {
        expected = 3;
        value = first & 0x0F;
    } else if ((first & 0xF8) == 0xF0) {
        expected = 4;
        value = first & 0x07;
    } else {
        return false;
    }
    // Checked before the loop, so the loop stays within the `length` bytes the caller has made
    // sure of.
    if (expected != length)
        return false;
    for (uint32_t i = 1; i < length; i++) {
        if ((bytes[i] & 0xC0) != 0x80)
            return false;
        // Each continuation byte adds six bits: E2 82 AC goes 0x02, 0x82, 0x20AC.
        value = (value << 6) | (bytes[i] & 0x3F);
    }
    if (value < MIN_VALUE[length - 1] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return false;
    *codePoint = value;
    return true;
}

// Truncates toward zero; a position far outside the screen is held at the ends of the 32-bit range.
int32_t Truncate(float value)
{
    // Written as a negation so that NaN lands here too and gives 0. The bound is the largest float
    // below 2^31, which keeps the cast at the end in range.
    if (!(value > -2147483520.0f))
        return value != value ? 0 : INT32_MIN;
    if (value > 2147483520.0f)
        return INT32_MAX;
    return static_cast<int32_t>(value);
}

} // namespace

// The callback wins over the injector; with neither set the batch is dropped. The rules pass
// arrays from their own stack, so a callback that works later must copy the records.
void KytInjection_Deliver(KytInjectionState* state, const KytOsInput* inputs, uint32_t count)
{
    if (!state || count == 0)
        return;
    if (state->deliver)
        state->deliver(state->deliverContext, inputs, count);
    else if (state->injector)
        state->injector->Inject(inputs, count);
}

// Needs the injector even when a deliver callback is set, because the virtual screen comes from
// it. State is updated before delivery, whatever becomes of the records.
int KytInjection_MouseEvent(KytInjectionState* state, uint8_t buttons, uint16_t x, uint16_t y)
{
    if (!state || !state->injector)
        return 1;
    // 16-bit arithmetic, as the surface coordinates travel.
    const int16_t X = static_cast<int16_t>(x + state->logicalLeft);
    // A sum past the 16-bit range wraps: y = 65530 with a top of 10 gives 4, and with a top of 0
    // it is read as -6.
    const int16_t Y = static_cast<int16_t>(y + state->logicalTop);
    // Zero, a negative value and NaN all fail the comparison and count as a scale of 1.
    const float s = state->scale > 0.0f ? state->scale : 1.0f;
    int32_t left = 0;
    int32_t top = 0;
    int32_t width = 0;
    int32_t height = 0;
    state->injector->GetVirtualScreen(&left, &top, &width, &height);
    int32_t dx = 0;
    int32_t dy = 0;
    // Positions are spread over 0 to 65535: X = 960 at scale 1 on a 1920 wide screen starting at 0
    // gives 32767.5, cut to 32767. With an empty screen the division is skipped and the position
    // stays 0.
    if (width > 0 && height > 0) {
        dx = Truncate((static_cast<float>(X) * s - static_cast<float>(left)) * (65535.0f / static_cast<float>(width)));
        dy = Truncate((static_cast<float>(Y) * s - static_cast<float>(top)) * (65535.0f / static_cast<float>(height)));
    }

    // Room for one move and a change of every button in the table.
    KytOsInput inputs[1 + std::size(BUTTONS)];
    uint32_t count = 0;
    // The move goes first, so that buttons act at the new position. An event with the same
    // position and buttons as before sends nothing.
    if (X != state->lastX || Y != state->lastY) {
        state->lastX = X;
        state->lastY = Y;
        inputs[count++] =
            MouseInput(dx, dy, KYT_MOUSEEVENTF_MOVE | KYT_MOUSEEVENTF_ABSOLUTE | KYT_MOUSEEVENTF_VIRTUALDESK, 0);
    }
    for (const ButtonRule& rule : BUTTONS) {
        const bool wanted = (buttons & rule.bit) != 0;
        const bool held = (state->buttons & rule.bit) != 0;
        if (wanted == held)
            continue;
        // Without the MOVE flag, though the position is filled in all the same.
        inputs[count++] = MouseInput(
            dx, dy, KYT_MOUSEEVENTF_ABSOLUTE | KYT_MOUSEEVENTF_VIRTUALDESK | (wanted ? rule.down : rule.up), rule.data);
        if (wanted)
            state->buttons |= rule.bit;
        else
            state->buttons &= static_cast<uint16_t>(~rule.bit);
    }
    // Each input is one injection, in order.
    for (uint32_t i = 0; i < count; i++)
        KytInjection_Deliver(state, &inputs[i], 1);
    return 1;
}

// The two axes are separate records, vertical first; an axis of 0 sends none.
int KytInjection_ScrollEvent(KytInjectionState* state, uint8_t /*flags*/, int16_t horizontal, int16_t vertical)
{
    if (!state)
        return 1;
    if (vertical != 0) {
        // The sign is extended before the cast, so -120 travels as 0xFFFFFF88 and reads back as
        // -120.
        KytOsInput input =
            MouseInput(0, 0, KYT_MOUSEEVENTF_WHEEL, static_cast<uint32_t>(static_cast<int32_t>(vertical)));
        KytInjection_Deliver(state, &input, 1);
    }
    if (horizontal != 0) {
        KytOsInput input =
            MouseInput(0, 0, KYT_MOUSEEVENTF_HWHEEL, static_cast<uint32_t>(static_cast<int32_t>(horizontal)));
        KytInjection_Deliver(state, &input, 1);
    }
    return 1;
}

int KytInjection_KeyboardEvent(KytInjectionState* state, uint8_t flags, uint16_t code)
{
    if (!state)
        return 1;
    // Type 4 is the IBM enhanced keyboard in WinPR. The code is looked up with its extended bit
    // still in it.
    const uint16_t scan = static_cast<uint16_t>(GetVirtualScanCodeFromVirtualKeyCode(code, 4));
    // Bit 0 set means a press; clear means a release.
    uint32_t keyFlags = (flags & 0x01) ? 0 : KYT_KEYEVENTF_KEYUP;
    if (code & KYT_INPUT_KEY_EXTENDED)
        keyFlags |= KYT_KEYEVENTF_EXTENDEDKEY;
    KytOsInput input = KeyInput(code, scan, keyFlags);
    KytInjection_Deliver(state, &input, 1);
    return 1;
}

// The text is judged before the state, so bad bytes answer -1 even for a null state; good bytes
// with a null state are dropped in KytInjection_Deliver.
int KytInjection_UnicodeEvent(KytInjectionState* state, uint8_t flags, const uint8_t* bytes, uint32_t size)
{
    // The top two bits hold the length less one: flags 0x80 announce 3 bytes. Bytes given beyond
    // that length are ignored.
    const uint32_t length = ((flags >> 6) & 3u) + 1;
    uint32_t codePoint = 0;
    if (!bytes || size < length || !DecodeUtf8(bytes, length, &codePoint))
        return -1;
    uint16_t units[2];
    uint32_t unitCount = 0;
    // Beyond 16 bits a surrogate pair is needed: U+1F600 leaves v = 0xF600, which gives 0xD83D and
    // 0xDE00.
    if (codePoint >= 0x10000) {
        const uint32_t v = codePoint - 0x10000;
        units[unitCount++] = static_cast<uint16_t>(0xD800 + (v >> 10));
        units[unitCount++] = static_cast<uint16_t>(0xDC00 + (v & 0x3FF));
    } else {
        units[unitCount++] = static_cast<uint16_t>(codePoint);
    }
    // Two units with a press and a release each at most; they go out as one batch, which keeps the
    // halves of a pair together.
    KytOsInput inputs[4];
    uint32_t count = 0;
    for (uint32_t i = 0; i < unitCount; i++) {
        inputs[count++] = KeyInput(0, units[i], KYT_KEYEVENTF_UNICODE);
        inputs[count++] = KeyInput(0, units[i], KYT_KEYEVENTF_UNICODE | KYT_KEYEVENTF_KEYUP);
    }
    KytInjection_Deliver(state, inputs, count);
    return 1;
}

int KytInjection_ToggleEvent(KytInjectionState* state, uint8_t /*flags*/, uint16_t states)
{
    if (!state || !state->injector)
        return 1;
    // Exclusive or leaves the locks that have to change: with Num Lock on and just Caps Lock
    // wanted, both bits are set and both keys are struck. Bits without a rule in LOCKS have no
    // effect.
    const uint16_t differing = static_cast<uint16_t>(state->injector->GetToggleKeys() ^ states);
    KytOsInput inputs[2 * std::size(LOCKS)];
    uint32_t count = 0;
    for (const LockRule& rule : LOCKS) {
        if (!(differing & rule.bit))
            continue;
        inputs[count++] = KeyInput(rule.virtualKey, 0, rule.pressFlags);
        inputs[count++] = KeyInput(rule.virtualKey, 0, rule.releaseFlags);
    }
    // When all locks agree, the count is 0 and nothing is delivered.
    KytInjection_Deliver(state, inputs, count);
    return 1;
}

int KytInjection_ActionEvent(KytInjectionState* state, uint8_t /*flags*/, uint16_t action)
{
    if (!state)
        return 1;
    // The virtual key of a letter is its capital ASCII code, so the character can be used
    // directly.
    uint16_t letter = 0;
    switch (action) {
    case KYT_INPUT_ACTION_CTRL_X:
        letter = 'X';
        break;
    case KYT_INPUT_ACTION_CTRL_C:
        letter = 'C';
        break;
    case KYT_INPUT_ACTION_CTRL_V:
        letter = 'V';
        break;
    case KYT_INPUT_ACTION_CTRL_A:
        letter = 'A';
        break;
    case KYT_INPUT_ACTION_CTRL_Z:
        letter = 'Z';
        break;
    case KYT_INPUT_ACTION_CTRL_Y:
        letter = 'Y';
        break;
    case KYT_INPUT_ACTION_CTRL_ALT_V: {
        const KytOsInput inputs[] = {
            KeyInput(VK_CONTROL_KEY, 0, 0),
            KeyInput(VK_MENU_KEY, 0, 0),
            KeyInput('V', 0, 0),
            KeyInput('V', 0, KYT_KEYEVENTF_KEYUP),
            KeyInput(VK_MENU_KEY, 0, KYT_KEYEVENTF_KEYUP),
            KeyInput(VK_CONTROL_KEY, 0, KYT_KEYEVENTF_KEYUP),
        };
        KytInjection_Deliver(state, inputs, 6);
        return 1;
    }
    default:
        return 1;
    }
    // The modifier encloses the letter and is released last, so that no key is left down after the
    // batch.
    const KytOsInput inputs[] = {
        KeyInput(VK_CONTROL_KEY, 0, 0),
        KeyInput(letter, 0, 0),
        KeyInput(letter, 0, KYT_KEYEVENTF_KEYUP),
        KeyInput(VK_CONTROL_KEY, 0, KYT_KEYEVENTF_KEYUP),
    };
    KytInjection_Deliver(state, inputs, 4);
    return 1;
}
