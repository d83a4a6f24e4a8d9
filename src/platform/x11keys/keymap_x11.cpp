// The Xlib half of the keyboard hook: lock-key state from the XKB indicators and held keys from the server's key map.
// Kept apart from the Qt half (src/platform/ui/keyhook.cpp) because Xlib's macros (KeyPress, FocusIn, None, ...)
// collide with Qt's names.
#include "platform/x11keys/keymap_x11.h"

#include "platform/x11keys/keymap.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

namespace {

bool IndicatorOn(Display* display, const char* name)
{
    const Atom atom = XInternAtom(display, name, True);
    if (atom == None)
        return false;
    Bool on = False;
    if (!XkbGetNamedIndicator(display, atom, nullptr, &on, nullptr, nullptr))
        return false;
    return on != False;
}

} // namespace

uint16_t KytKeymapX11_GetToggleKeys(void* display)
{
    auto* dpy = static_cast<Display*>(display);
    if (!dpy)
        return 0;
    uint16_t bits = 0;
    if (IndicatorOn(dpy, "Scroll Lock"))
        bits |= 1;
    if (IndicatorOn(dpy, "Num Lock"))
        bits |= 2;
    if (IndicatorOn(dpy, "Caps Lock"))
        bits |= 4;
    if (IndicatorOn(dpy, "Kana"))
        bits |= 8;
    return bits;
}

bool KytKeymapX11_IsKeyDown(void* display, uint8_t vk)
{
    auto* dpy = static_cast<Display*>(display);
    if (!dpy || vk == 0)
        return false;
    char keys[32] = {};
    XQueryKeymap(dpy, keys);
    for (int keycode = 8; keycode < 256; ++keycode) {
        if (!(keys[keycode / 8] & (1 << (keycode % 8))))
            continue;
        const KeySym keysym = XkbKeycodeToKeysym(dpy, static_cast<KeyCode>(keycode), 0, 0);
        KytKeymapKey key;
        if (KytKeymap_Translate(static_cast<uint32_t>(keycode), static_cast<uint32_t>(keysym), &key) == 1 &&
            key.vk == vk)
            return true;
    }
    return false;
}

void KytKeymapX11_Flush(void* display)
{
    if (display)
        XSync(static_cast<Display*>(display), False); // a round trip: every request before it is done
}
