// What the process does when an X server it talks to goes away. Xlib's own answer is exit() from whichever thread
// noticed, which races the toolkit's exit on the UI thread (two exits at once crash in the C library) and runs the
// static destructors under threads that are still working. Instead the first thread to notice writes one line to
// standard error and ends the process at once with exit code 1: nothing can be shown or captured any more, and the
// settings keep what was last written.
#pragma once

// Installs the Xlib I/O error handler for the whole process (idempotent, any thread). The application calls it at
// start; tests that stop their X servers on purpose do not.
void KytX11_EndOnDisplayLoss();
