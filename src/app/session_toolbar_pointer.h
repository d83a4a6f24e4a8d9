// Pointer services of the window system that the toolbar needs, shaped like user32's: one WM_MOUSELEAVE when the
// pointer leaves a window (TrackMouseEvent with TME_LEAVE), and the mouse capture with WM_CAPTURECHANGED to the
// window that loses it. UI thread only.
#pragma once

#include "platform/ui/win_types.h"

namespace kyt::pointer {

using namespace kyt::win;

// The window gets one WM_MOUSELEAVE the next time the pointer leaves it; FALSE for a stale handle.
BOOL TrackMouseLeave(HWND hwnd);
// Every mouse event goes to the window until ReleaseCapture; answers the previous holder.
HWND SetCapture(HWND hwnd);
// The holder gets WM_CAPTURECHANGED; FALSE when no window held the capture.
BOOL ReleaseCapture();
HWND GetCapture();

} // namespace kyt::pointer
