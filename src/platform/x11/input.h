// Input injection: the peer's mouse, wheel, keyboard, Unicode, lock-key and action input turned into input
// records of the 64-bit Windows INPUT layout, which an injector carries out (platform/x11/injector.h drives XTest).
// The rules below work on the part of the desktop platform object that input needs (KytInjectionState), so that they
// can run against any injector.
#pragma once

#include <cstdint>

#include "core/input.h"

// Input kinds and flags of the INPUT layout.
constexpr uint32_t KYT_INPUT_MOUSE = 0;
constexpr uint32_t KYT_INPUT_KEYBOARD = 1;

constexpr uint32_t KYT_MOUSEEVENTF_MOVE = 0x0001;
constexpr uint32_t KYT_MOUSEEVENTF_LEFTDOWN = 0x0002;
constexpr uint32_t KYT_MOUSEEVENTF_LEFTUP = 0x0004;
constexpr uint32_t KYT_MOUSEEVENTF_RIGHTDOWN = 0x0008;
constexpr uint32_t KYT_MOUSEEVENTF_RIGHTUP = 0x0010;
constexpr uint32_t KYT_MOUSEEVENTF_MIDDLEDOWN = 0x0020;
constexpr uint32_t KYT_MOUSEEVENTF_MIDDLEUP = 0x0040;
constexpr uint32_t KYT_MOUSEEVENTF_XDOWN = 0x0080;
constexpr uint32_t KYT_MOUSEEVENTF_XUP = 0x0100;
constexpr uint32_t KYT_MOUSEEVENTF_WHEEL = 0x0800;
constexpr uint32_t KYT_MOUSEEVENTF_HWHEEL = 0x1000;
constexpr uint32_t KYT_MOUSEEVENTF_VIRTUALDESK = 0x4000;
constexpr uint32_t KYT_MOUSEEVENTF_ABSOLUTE = 0x8000;
constexpr uint32_t KYT_XBUTTON1 = 1;
constexpr uint32_t KYT_XBUTTON2 = 2;
constexpr int32_t KYT_WHEEL_DELTA = 120;

constexpr uint32_t KYT_KEYEVENTF_EXTENDEDKEY = 0x0001;
constexpr uint32_t KYT_KEYEVENTF_KEYUP = 0x0002;
constexpr uint32_t KYT_KEYEVENTF_UNICODE = 0x0004;

// Button bits, lock-key bits and action codes are those of the input events (core/input.h).

// The self-injection marker carried by every injected mouse and wheel input.
constexpr uint64_t KYT_INPUT_MARKER = 0x4B595449; // "KYTI"

struct KytMouseInput {
    int32_t dx;
    int32_t dy;
    uint32_t mouseData;
    uint32_t flags;
    uint32_t time;
    uint32_t padding;
    uint64_t extraInfo;
};

struct KytKeyboardInput {
    uint16_t virtualKey;
    uint16_t scanCode;
    uint32_t flags;
    uint32_t time;
    uint32_t padding;
    uint64_t extraInfo;
    uint64_t padding2;
};

// One input of the 64-bit Windows INPUT layout (40 bytes).
struct KytOsInput {
    uint32_t type; // KYT_INPUT_MOUSE or KYT_INPUT_KEYBOARD
    uint32_t padding;
    union {
        KytMouseInput mouse;
        KytKeyboardInput keyboard;
    };
};
static_assert(sizeof(KytOsInput) == 40);

// The 72-byte record of the desktop thread's pipe.
constexpr uint32_t KYT_INPUT_RECORD_INJECT = 1;
struct InputRecord {
    uint32_t kind; // KYT_INPUT_RECORD_INJECT
    uint32_t zero;
    KytOsInput input;
    uint8_t zero2[24];
};
static_assert(sizeof(InputRecord) == 72);

// What the rules need of the operating system: carrying out inputs, the lock-key toggle states and the virtual
// screen (the bounding box of all displays, in physical pixels).
class KytInjector {
public:
    virtual ~KytInjector() = default;
    virtual void Inject(const KytOsInput* inputs, uint32_t count) = 0;
    virtual uint16_t GetToggleKeys() = 0; // KYT_INPUT_TOGGLE_* bits of the locks that are on
    virtual void GetVirtualScreen(int32_t* left, int32_t* top, int32_t* width, int32_t* height) = 0;
};

// The input part of the desktop platform object. The button state and the last position live as long as the
// object; the capture surface's logical origin and scale factor come from the last capture-surface switch.
struct KytInjectionState {
    KytInjector* injector; // carries out what the rules produce; not owned
    int32_t lastX;
    int32_t lastY;
    uint16_t buttons;
    int16_t logicalLeft;
    int16_t logicalTop;
    float scale;
    // Delivers a batch: null injects directly on the calling thread through the injector.
    void (*deliver)(void* context, const KytOsInput* inputs, uint32_t count);
    void* deliverContext;
};

// The rules. Each answers 1, but for the cases named in system.h.
int KytInjection_MouseEvent(KytInjectionState* state, uint8_t buttons, uint16_t x, uint16_t y);
int KytInjection_ScrollEvent(KytInjectionState* state, uint8_t flags, int16_t horizontal, int16_t vertical);
int KytInjection_KeyboardEvent(KytInjectionState* state, uint8_t flags, uint16_t code);
// -1 when the bytes are not one character of UTF-8 (or fewer than the flags announce are given).
int KytInjection_UnicodeEvent(KytInjectionState* state, uint8_t flags, const uint8_t* bytes, uint32_t size);
int KytInjection_ToggleEvent(KytInjectionState* state, uint8_t flags, uint16_t states);
// Action 1 is not handled here (the object calls "OnInputActionSas"); other actions without keys answer 1.
int KytInjection_ActionEvent(KytInjectionState* state, uint8_t flags, uint16_t action);
// Hands a batch to the state's delivery, or to the injector directly.
void KytInjection_Deliver(KytInjectionState* state, const KytOsInput* inputs, uint32_t count);
