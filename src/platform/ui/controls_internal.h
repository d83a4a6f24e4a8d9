// Inside the seam's system controls: what their procedures share.
#pragma once

#include "platform/ui/controls.h"
#include "platform/ui/gdi_internal.h"
#include "platform/ui/seam_internal.h"

#include <QFont>
#include <QString>

namespace kyt::win::detail {

void RegisterButtonClass();
void RegisterStaticClass();
void RegisterSysLinkClass();

// The DPI of the top-level window holding hwnd (96 when there is none).
int DpiOfWindow(HWND hwnd);
// The font of a GDI font handle, else that of DEFAULT_GUI_FONT.
QFont QFontOf(HFONT font);
QString TextOf(const WindowRecord& rec);
// Sends WM_CTLCOLORSTATIC for hwnd to its parent: the brush it answers (null
// when it answered none).
HBRUSH ControlColors(HWND hwnd, HDC hdc);
// The one-pixel frame of a WS_BORDER control (the window-frame colour round its whole window rectangle) on dc.
void DrawControlFrame(HDC dc, const WindowRecord& rec);

} // namespace kyt::win::detail
