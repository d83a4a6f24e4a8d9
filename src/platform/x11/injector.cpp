/*
 * Turns mouse, keyboard and Unicode input records into XTest events on an X connection of its own,
 * and provides a second injector that merely records what it is given. Inject passes each record
 * on by type and waits for the server once, at the end of the batch. Keys are translated from scan
 * codes to X key codes, while characters use a key of the current layout or, failing that, a spare
 * key code mapped to them. State that outlasts a call, such as wheel remainders, half a surrogate
 * pair or the key awaiting its release, is changed under a lock that is not held while events are
 * sent.
 */
#include "platform/x11/injector.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <winpr/input.h>

#include <cstdlib>
#include <new>

#include "utils/log.h"

#define TAG "KytSystem"

namespace {

// Extended (E0-prefixed) set-1 scan codes and their evdev key codes.
struct ExtendedKey {
    // The code without its E0 prefix; the prefix travels as KYT_INPUT_KEY_EXTENDED.
    uint8_t scan;
    uint8_t evdev;
};

constexpr ExtendedKey EXTENDED_KEYS[] = {
    {0x1C, 96},  // keypad Enter
    {0x1D, 97},  // right Ctrl
    {0x35, 98},  // keypad divide
    {0x37, 99},  // Print Screen
    {0x38, 100}, // right Alt
    {0x45, 69},  // Num Lock travels as an extended key
    {0x46, 119}, // Break
    {0x47, 102}, // Home
    {0x48, 103}, // Up
    {0x49, 104}, // Page Up
    {0x4B, 105}, // Left
    {0x4D, 106}, // Right
    {0x4F, 107}, // End
    {0x50, 108}, // Down
    {0x51, 109}, // Page Down
    {0x52, 110}, // Insert
    {0x53, 111}, // Delete
    {0x5B, 125}, // left Windows
    {0x5C, 126}, // right Windows
    {0x5D, 127}, // Menu
};

// X key codes lie 8 above the evdev ones: right Ctrl, evdev 97, is key code 105.
constexpr uint32_t EVDEV_OFFSET = 8;

// Owns the connection it is given and closes it in the destructor. The spare key codes are
// collected once, on construction.
class XTestInjector : public KytInjector {
public:
    explicit XTestInjector(Display* display) : display_(display) { FindSpareKeycode(); }
    ~XTestInjector() override
    {
        // The keyboard mapping belongs to the server and would outlive this connection, so the
        // spare key codes are emptied again, and XSync sees that through before the connection
        // closes.
        for (const Spare& spare : spares_) {
            KeySym none[2] = {NoSymbol, NoSymbol};
            XChangeKeyboardMapping(display_, static_cast<int>(spare.keycode), 2, none, 1);
        }
        XSync(display_, False);
        XCloseDisplay(display_);
    }

    void Inject(const KytOsInput* inputs, uint32_t count) override
    {
        for (uint32_t i = 0; i < count; i++) {
            if (inputs[i].type == KYT_INPUT_MOUSE)
                InjectMouse(inputs[i].mouse);
            else if (inputs[i].type == KYT_INPUT_KEYBOARD)
                InjectKey(inputs[i].keyboard);
        }
        // Requests on one connection are handled in order, so a single wait covers the whole
        // batch; on return the server has processed it.
        XSync(display_, False);
    }

    uint16_t GetToggleKeys() override
    {
        static const struct {
            const char* name;
            uint16_t bit;
        } INDICATORS[] = {
            {"Scroll Lock", KYT_INPUT_TOGGLE_SCROLL_LOCK},
            {"Num Lock", KYT_INPUT_TOGGLE_NUM_LOCK},
            {"Caps Lock", KYT_INPUT_TOGGLE_CAPS_LOCK},
        };
        uint16_t keys = 0;
        for (const auto& indicator : INDICATORS) {
            // With True the atom is looked up but not created. A server that does not know the
            // name gives None, and the key counts as off.
            Atom atom = XInternAtom(display_, indicator.name, True);
            Bool on = False;
            if (atom != None && XkbGetNamedIndicator(display_, atom, nullptr, &on, nullptr, nullptr) && on)
                keys |= indicator.bit;
        }
        return keys;
    }

    void GetVirtualScreen(int32_t* left, int32_t* top, int32_t* width, int32_t* height) override
    {
        // Asked each time: this connection reads no events, so its idea of the screen size would go stale.
        *left = 0;
        *top = 0;
        *width = DisplayWidth(display_, DefaultScreen(display_));
        *height = DisplayHeight(display_, DefaultScreen(display_));
        // If the query fails, the sizes Xlib noted at connection time, set above, remain as the
        // answer.
        Window root = 0;
        int x = 0, y = 0;
        unsigned w = 0, h = 0, border = 0, depth = 0;
        if (XGetGeometry(display_, DefaultRootWindow(display_), &root, &x, &y, &w, &h, &border, &depth)) {
            *width = static_cast<int32_t>(w);
            *height = static_cast<int32_t>(h);
        }
    }

private:
    void InjectMouse(const KytMouseInput& mouse)
    {
        // The move comes before the buttons, so a record that carries both clicks at the new
        // position.
        if (mouse.flags & KYT_MOUSEEVENTF_MOVE) {
            int32_t left, top, width, height;
            GetVirtualScreen(&left, &top, &width, &height);
            int64_t x = mouse.dx;
            int64_t y = mouse.dy;
            if (mouse.flags & KYT_MOUSEEVENTF_ABSOLUTE) {
                // Rounded back: the normalisation truncates, so plain division would land one pixel short.
                x = left + (static_cast<int64_t>(mouse.dx) * width + 32767) / 65535;
                // On a width of 1920, pixel 100 arrives as 3413. Then 3413 x 1920 = 6552960, which
                // divided by 65535 gives 99; with 32767 added first it gives 100.
                y = top + (static_cast<int64_t>(mouse.dy) * height + 32767) / 65535;
                XTestFakeMotionEvent(display_, DefaultScreen(display_), static_cast<int>(x), static_cast<int>(y),
                                     CurrentTime);
            } else {
                XTestFakeRelativeMotionEvent(display_, static_cast<int>(x), static_cast<int>(y), CurrentTime);
            }
        }
        // X numbers the buttons left 1, middle 2, right 3. Each down flag stands before its up
        // flag, so a record with both makes a full click.
        struct {
            uint32_t flag;
            unsigned button;
            Bool press;
        } static const BUTTON_FLAGS[] = {
            {KYT_MOUSEEVENTF_LEFTDOWN, 1, True},   {KYT_MOUSEEVENTF_LEFTUP, 1, False},
            {KYT_MOUSEEVENTF_RIGHTDOWN, 3, True},  {KYT_MOUSEEVENTF_RIGHTUP, 3, False},
            {KYT_MOUSEEVENTF_MIDDLEDOWN, 2, True}, {KYT_MOUSEEVENTF_MIDDLEUP, 2, False},
        };
        for (const auto& b : BUTTON_FLAGS) {
            if (mouse.flags & b.flag)
                XTestFakeButtonEvent(display_, b.button, b.press, CurrentTime);
        }
        if (mouse.flags & (KYT_MOUSEEVENTF_XDOWN | KYT_MOUSEEVENTF_XUP)) {
            // When both flags are set, the press wins and no release is sent. One record may still
            // name both extra buttons.
            const Bool press = (mouse.flags & KYT_MOUSEEVENTF_XDOWN) ? True : False;
            if (mouse.mouseData & KYT_XBUTTON1)
                XTestFakeButtonEvent(display_, 8, press, CurrentTime);
            if (mouse.mouseData & KYT_XBUTTON2)
                XTestFakeButtonEvent(display_, 9, press, CurrentTime);
        }
        // X has no wheel events of this kind: each notch is a click of button 4 (up), 5 (down), 6
        // (left) or 7 (right). The cast brings back the sign of the delta.
        if (mouse.flags & KYT_MOUSEEVENTF_WHEEL)
            Wheel(&vertical_, static_cast<int32_t>(mouse.mouseData), 4, 5);
        if (mouse.flags & KYT_MOUSEEVENTF_HWHEEL)
            Wheel(&horizontal_, static_cast<int32_t>(mouse.mouseData), 7, 6);
    }

    // Positive deltas click `positive` (up, right), negative ones `negative`; a remainder waits for more.
    void Wheel(int32_t* accumulated, int32_t delta, unsigned positive, unsigned negative)
    {
        {
            std::lock_guard<std::mutex> guard(lock_);
            *accumulated += delta;
        }
        // Takes one notch at a time under the lock and clicks outside it. Two deltas of three
        // quarters of KYT_WHEEL_DELTA give one click, on the second call, and leave half a notch
        // for later.
        for (;;) {
            unsigned button;
            {
                std::lock_guard<std::mutex> guard(lock_);
                if (*accumulated >= KYT_WHEEL_DELTA) {
                    *accumulated -= KYT_WHEEL_DELTA;
                    button = positive;
                } else if (*accumulated <= -KYT_WHEEL_DELTA) {
                    *accumulated += KYT_WHEEL_DELTA;
                    button = negative;
                } else {
                    return;
                }
            }
            XTestFakeButtonEvent(display_, button, True, CurrentTime);
            XTestFakeButtonEvent(display_, button, False, CurrentTime);
        }
    }

    void InjectKey(const KytKeyboardInput& key)
    {
        const Bool press = (key.flags & KYT_KEYEVENTF_KEYUP) ? False : True;
        if (key.flags & KYT_KEYEVENTF_UNICODE) {
            // For Unicode records the scan code field carries a UTF-16 unit, not a key.
            InjectUnicode(key.scanCode, press);
            return;
        }
        uint16_t scan = key.scanCode;
        // Records that name just a virtual key get their scan code from WinPR's table.
        if (scan == 0)
            scan = static_cast<uint16_t>(GetVirtualScanCodeFromVirtualKeyCode(key.virtualKey, 4));
        if (key.flags & KYT_KEYEVENTF_EXTENDEDKEY)
            scan |= KYT_INPUT_KEY_EXTENDED;
        // The extended mark selects a different key: 0x1D alone becomes 29 + 8 = 37, left Ctrl,
        // and with the mark 97 + 8 = 105, right Ctrl.
        const uint32_t keycode = KytInjector_ScanCodeToKeycode(scan);
        if (keycode == 0) {
            KYT_LOG_D(TAG, "no key code for virtual key 0x%02X scan code 0x%03X", key.virtualKey, scan);
            return;
        }
        XTestFakeKeyEvent(display_, keycode, press, CurrentTime);
    }

    // Takes one UTF-16 unit per call, so a character above 0xFFFF needs two presses and two
    // releases. Only the low half's press and release move a key.
    void InjectUnicode(uint16_t unit, Bool press)
    {
        uint32_t codePoint;
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                // A high half has no key of its own, so its release is dropped.
                if (press)
                    highSurrogate_ = unit; // the low half that follows completes the character
                return;
            }
            if (unit >= 0xDC00 && unit <= 0xDFFF) {
                if (press) {
                    if (highSurrogate_ == 0)
                        return; // an unpaired half is no character
                    // For 0xD83D followed by 0xDE00 this is 0x10000 + (0x3D << 10) + 0x200 =
                    // 0x1F600.
                    lowCodePoint_ = 0x10000 + ((static_cast<uint32_t>(highSurrogate_) - 0xD800) << 10) +
                                    (static_cast<uint32_t>(unit) - 0xDC00);
                    // Used up, so the next low half needs a high half of its own. The release
                    // still finds the character in lowCodePoint_.
                    highSurrogate_ = 0;
                }
                codePoint = lowCodePoint_;
            } else {
                codePoint = unit;
            }
        }
        // Reached with 0 by a zero unit, or by the release of a low half when no pair has been
        // completed yet.
        if (codePoint == 0)
            return;
        if (!press) {
            // The release goes to the key the press went to, Shift after it.
            uint32_t keycode;
            bool shifted;
            {
                std::lock_guard<std::mutex> guard(lock_);
                keycode = unicodeKeycode_;
                shifted = unicodeShifted_;
                // Cleared as it is taken, so a repeated release sends nothing.
                unicodeKeycode_ = 0;
                unicodeShifted_ = false;
            }
            if (keycode == 0)
                return;
            XTestFakeKeyEvent(display_, keycode, False, CurrentTime);
            if (shifted)
                XTestFakeKeyEvent(display_, ShiftKeycode(), False, CurrentTime);
            return;
        }
        const KeySym keysym = KytInjector_CodePointToKeysym(codePoint);
        bool shifted = false;
        // The layout is tried first because it leaves the keyboard mapping alone; a spare key code
        // may have to be remapped.
        uint32_t keycode = LayoutKeycode(keysym, &shifted);
        if (keycode == 0)
            keycode = SpareKeycode(codePoint, keysym);
        if (keycode == 0)
            return;
        {
            // Noted for the release, which cannot look the key up again: with the modifiers or the
            // mapping changed since, the search might give another key. There is one slot, holding
            // the latest press.
            std::lock_guard<std::mutex> guard(lock_);
            unicodeKeycode_ = keycode;
            unicodeShifted_ = shifted;
        }
        // Shift goes down before the key, so that the key is read on its second level.
        if (shifted)
            XTestFakeKeyEvent(display_, ShiftKeycode(), True, CurrentTime);
        XTestFakeKeyEvent(display_, keycode, True, CurrentTime);
    }

    KeyCode ShiftKeycode() { return XKeysymToKeycode(display_, XK_Shift_L); }

    // The key of the keyboard's own layout that types the keysym, on its first level or with Shift, while no
    // modifier is in force that would change what it types; 0 when there is none (the keysym then goes to a spare
    // key code). A key of the layout needs no change of the keyboard mapping, which a client reading its events
    // late would see only in its latest state.
    uint32_t LayoutKeycode(KeySym keysym, bool* shifted)
    {
        const KeyCode keycode = XKeysymToKeycode(display_, keysym);
        // A spare key code may turn up here because it was mapped to this keysym earlier. It is
        // left to SpareKeycode, which also records its use.
        if (keycode == 0 || IsSpare(keycode))
            return 0;
        XkbStateRec state{};
        // The comparisons below read the first group of the layout, so they hold only while that
        // group is active.
        if (XkbGetState(display_, XkbUseCoreKbd, &state) != Success || state.group != 0)
            return 0;
        // Mod2Mask is left out: by convention it is Num Lock, which does not change what letter
        // keys type.
        constexpr unsigned CHANGING = ShiftMask | LockMask | ControlMask | Mod1Mask | Mod3Mask | Mod4Mask | Mod5Mask;
        if (state.mods & CHANGING)
            return 0;
        if (XkbKeycodeToKeysym(display_, keycode, 0, 0) == keysym) {
            *shifted = false;
            return keycode;
        }
        // On a US layout "a" matches the first level, and "A" is found here, on the second level
        // of the same key. Without a Shift key code that level cannot be reached.
        if (XkbKeycodeToKeysym(display_, keycode, 0, 1) == keysym && ShiftKeycode() != 0) {
            *shifted = true;
            return keycode;
        }
        return 0;
    }

    // Needs no lock: the list and its key codes stay as the constructor left them, and only
    // codePoint and lastUse change later.
    bool IsSpare(uint32_t keycode) const
    {
        for (const Spare& spare : spares_)
            if (spare.keycode == keycode)
                return true;
        return false;
    }

    // A spare key code typing the keysym: the one that already does, else the one used longest ago, mapped to it
    // on both levels (so a capital stays one with or without Shift).
    uint32_t SpareKeycode(uint32_t codePoint, KeySym keysym)
    {
        uint32_t keycode = 0;
        bool remap = false;
        {
            std::lock_guard<std::mutex> guard(lock_);
            // Without spare key codes the answer is 0, and a character the layout cannot type is
            // dropped.
            if (spares_.empty())
                return 0;
            Spare* chosen = nullptr;
            for (Spare& spare : spares_)
                if (spare.codePoint == codePoint)
                    chosen = &spare;
            if (!chosen) {
                chosen = &spares_.front();
                // Unused entries have lastUse 0 and so go before any used one; among equals the
                // first in the list, the highest key code, is kept.
                for (Spare& spare : spares_)
                    if (spare.lastUse < chosen->lastUse)
                        chosen = &spare;
                chosen->codePoint = codePoint;
                remap = true;
            }
            // Counting up before storing keeps every used entry above 0. A repeated character is
            // renewed too, so it is not the next to be replaced.
            chosen->lastUse = ++useCount_;
            keycode = chosen->keycode;
        }
        // The request is made outside the lock, and XSync waits until the server has the new
        // mapping before the caller presses the key.
        if (remap) {
            KeySym both[2] = {keysym, keysym};
            XChangeKeyboardMapping(display_, static_cast<int>(keycode), 2, both, 1);
            XSync(display_, False);
        }
        return keycode;
    }

    // The highest key codes without any keysym serve for Unicode characters.
    void FindSpareKeycode()
    {
        int minimum = 0;
        int maximum = 0;
        XDisplayKeycodes(display_, &minimum, &maximum);
        int perKeycode = 0;
        KeySym* map = XGetKeyboardMapping(display_, static_cast<KeyCode>(minimum), maximum - minimum + 1, &perKeycode);
        // Without a map the list stays empty, and only characters of the layout can be typed.
        if (!map)
            return;
        for (int code = maximum; code >= minimum && spares_.size() < MAX_SPARES; code--) {
            bool empty = true;
            for (int i = 0; i < perKeycode; i++) {
                // The map holds perKeycode keysyms for each key code, starting at the minimum.
                // With a minimum of 8 and 7 keysyms each, key code 10 begins at index 14. One
                // keysym on any level makes the key code unusable as a spare.
                if (map[(code - minimum) * perKeycode + i] != NoSymbol)
                    empty = false;
            }
            if (empty)
                spares_.push_back(Spare{static_cast<uint32_t>(code), 0, 0});
        }
        XFree(map);
        if (spares_.empty())
            KYT_LOG_W(TAG, "no spare key code: Unicode input is not injected");
    }

    // So many characters outside the layout can stay mapped at once; with all 16 in use, a further
    // one replaces the one pressed longest ago.
    static constexpr size_t MAX_SPARES = 16;

    // A spare key code and the character it types now; lastUse orders them by their last press.
    struct Spare {
        uint32_t keycode;
        // Zero until first used; InjectUnicode turns code point 0 away, so it cannot match by
        // mistake.
        uint32_t codePoint;
        uint64_t lastUse;
    };

    Display* display_;
    std::vector<Spare> spares_;
    std::mutex lock_; // guards the wheel remainders, the surrogate state and the spare key codes' use only
    uint64_t useCount_ = 0;
    uint32_t unicodeKeycode_ = 0; // the key of the Unicode press waiting for its release
    bool unicodeShifted_ = false;
    // What is left here between calls is less than one notch in either direction.
    int32_t vertical_ = 0;
    int32_t horizontal_ = 0;
    // Zero when no high half is waiting.
    uint16_t highSurrogate_ = 0;
    uint32_t lowCodePoint_ = 0;
};

} // namespace

// Maps a set-1 scan code to an X key code. Zero means no such key, and with the offset of 8 no
// real key gives it.
uint32_t KytInjector_ScanCodeToKeycode(uint16_t scanCode)
{
    const uint8_t code = static_cast<uint8_t>(scanCode & 0xFF);
    if (scanCode & KYT_INPUT_KEY_EXTENDED) {
        for (const ExtendedKey& key : EXTENDED_KEYS) {
            if (key.scan == code)
                return key.evdev + EVDEV_OFFSET;
        }
        return 0;
    }
    // Set 1 and evdev agree from Escape (1) to keypad period (0x53), and for the 102nd key, F11 and F12.
    if ((code >= 0x01 && code <= 0x53) || code == 0x56 || code == 0x57 || code == 0x58)
        return code + EVDEV_OFFSET;
    // Other codes have no entry here; the caller logs them and sends nothing.
    return 0;
}

// Printable Latin-1 characters are their own keysyms. Others follow the X rule for Unicode:
// U+20AC, the euro sign, becomes 0x010020AC.
uint32_t KytInjector_CodePointToKeysym(uint32_t codePoint)
{
    if ((codePoint >= 0x20 && codePoint <= 0x7E) || (codePoint >= 0xA0 && codePoint <= 0xFF))
        return codePoint;
    return 0x01000000 + codePoint;
}

KytInjector* KytInjector_NewXTest(const char* displayName)
{
    // With a null name Xlib takes the display from the DISPLAY environment variable.
    Display* display = XOpenDisplay(displayName);
    if (!display) {
        KYT_LOG_W(TAG, "cannot open display %s for input", displayName ? displayName : "(default)");
        return nullptr;
    }
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display, &event, &error, &major, &minor)) {
        KYT_LOG_W(TAG, "the display has no XTest extension: input is not injected");
        XCloseDisplay(display);
        return nullptr;
    }
    // The injector now owns the connection, so the caller has only the injector to free, with
    // KytInjector_Free.
    return new (std::nothrow) XTestInjector(display);
}

void KytInjector_Free(KytInjector* injector)
{
    // The destructor is virtual, so the connection of an XTest injector is closed as well. Null is
    // allowed and does nothing.
    delete injector;
}

void KytRecordingInjector::Inject(const KytOsInput* inputs, uint32_t count)
{
    std::lock_guard<std::mutex> guard(lock_);
    // Copies the records, so the caller may reuse its array. Each call makes one batch, also when
    // count is 0.
    batches_.emplace_back(inputs, inputs + count);
}

uint16_t KytRecordingInjector::GetToggleKeys()
{
    std::lock_guard<std::mutex> guard(lock_);
    return toggles_;
}

void KytRecordingInjector::GetVirtualScreen(int32_t* left, int32_t* top, int32_t* width, int32_t* height)
{
    std::lock_guard<std::mutex> guard(lock_);
    *left = screen_[0];
    *top = screen_[1];
    *width = screen_[2];
    *height = screen_[3];
}

void KytRecordingInjector::SetToggleKeys(uint16_t keys)
{
    std::lock_guard<std::mutex> guard(lock_);
    toggles_ = keys;
}

void KytRecordingInjector::SetVirtualScreen(int32_t left, int32_t top, int32_t width, int32_t height)
{
    // All four values change under one lock, so GetVirtualScreen cannot return a mix of old and
    // new.
    std::lock_guard<std::mutex> guard(lock_);
    screen_[0] = left;
    screen_[1] = top;
    screen_[2] = width;
    screen_[3] = height;
}

std::vector<std::vector<KytOsInput>> KytRecordingInjector::Batches()
{
    std::lock_guard<std::mutex> guard(lock_);
    // Returns a copy made under the lock, which the caller can read while further input is
    // recorded.
    return batches_;
}

std::vector<KytOsInput> KytRecordingInjector::Inputs()
{
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<KytOsInput> all;
    // Joins the batches in the order they came: one of two records and one of three give five in a
    // row, with the borders between calls lost.
    for (const auto& batch : batches_)
        all.insert(all.end(), batch.begin(), batch.end());
    return all;
}

void KytRecordingInjector::Clear()
{
    std::lock_guard<std::mutex> guard(lock_);
    // Drops the recorded input only; the toggle keys and screen rectangle that were set remain.
    batches_.clear();
}
