// What the seam's tests (and the toolkit's) reach behind a handle.
#pragma once

#include "platform/ui/win_types.h"

class QWidget;

namespace kyt::win::test {

// The widget of a window; null for stale handles and message-only windows.
QWidget* WidgetOf(HWND hwnd);
// Deletes the widgets and timers of destroyed windows now (Qt deletes them
// once control returns to its loop).
void Flush();
// Number of live windows.
int WindowCount();

} // namespace kyt::win::test
