// Virtual keys, scan codes and key names of the window-system seam, shaped
// like user32 (kyt::win), for a US keyboard as Windows names its keys in
// English: scan codes of set 1, the extended-key bit telling the navigation
// keys from the number pad's ("Insert" against "Num 0"). Any thread.
#pragma once

#include "platform/ui/win_types.h"

namespace kyt::win {

constexpr UINT MAPVK_VK_TO_VSC = 0;
constexpr UINT MAPVK_VSC_TO_VK = 1;
// VK to scan code or scan code to VK; 0 when there is none (or for other
// map types).
UINT MapVirtualKeyW(UINT code, UINT mapType);
// The name of the key in lParam (bits 16-23 the scan code, bit 24 the
// extended-key bit) into buffer (at most size - 1 units and a terminator);
// answers the units copied, 0 for keys without a name.
int GetKeyNameTextW(LPARAM lParam, WCHAR* buffer, int size);
// The virtual key of a Qt key code (Qt::Key), as key messages carry it: the
// side-neutral VK_SHIFT, VK_CONTROL and VK_MENU for the modifiers; 0 when
// the key has none.
UINT VirtualKeyFromQtKey(int qtKey);

} // namespace kyt::win
