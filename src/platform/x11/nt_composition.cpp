// Desktop composition, the one utility that asks the X server; apart so that programs without a display (the
// channel host) do not link Xlib for the others.
#include "platform/x11/nt.h"

#include <X11/Xlib.h>

#include "utils/os.h"

bool KytNt_IsDwmCompositionEnabled()
{
    return KytNt_IsDwmCompositionEnabledOn(nullptr);
}

bool KytNt_IsDwmCompositionEnabledOn(const char* displayName)
{
    KytOsVersion_Query();
    Display* display = XOpenDisplay(displayName);
    if (!display)
        return true; // the query failed
    int opcode = 0, event = 0, error = 0;
    const bool composite = XQueryExtension(display, "Composite", &opcode, &event, &error);
    XCloseDisplay(display);
    return composite;
}
