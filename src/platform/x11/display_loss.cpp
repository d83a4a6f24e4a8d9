#include "platform/x11/display_loss.h"

#include <X11/Xlib.h>
#include <unistd.h>

#include <mutex>

namespace {

// Async-signal-safe all through: no allocation, no lock that another thread may hold.
int OnDisplayLost(Display*)
{
    static const char line[] = "DrexKyt: the X display went away; the application ends.\n";
    ssize_t written = write(STDERR_FILENO, line, sizeof line - 1);
    (void)written;
    _exit(1);
}

} // namespace

void KytX11_EndOnDisplayLoss()
{
    static std::once_flag once;
    std::call_once(once, [] { XSetIOErrorHandler(OnDisplayLost); });
}
