// What the desktop platform needs of the operating-system utilities: the desktop composition check.
#pragma once

// Desktop composition on X11 is the X server's Composite extension: false only when the display answers that it
// has none; true when it has one or the display cannot be asked (null name: $DISPLAY).
bool KytNt_IsDwmCompositionEnabled();
bool KytNt_IsDwmCompositionEnabledOn(const char* displayName);
