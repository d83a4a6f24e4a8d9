// The web browser control ("KytWebBrowserControl", platform/ui/webbrowser.h) over Qt WebEngine: a real browser
// (scripts run, styles apply) in place of the seam's rich-text control, with the same messages and events.
//
// UseWebEngine installs it. It is called once, before the seam starts Qt (kyt::win::Initialize), because WebEngine
// needs its settings before the QApplication exists. Everything is drawn in software, since our desktops include
// Xvfb, which has no GPU: Qt Quick's software renderer (as QT_QUICK_BACKEND=software), no GL integration for xcb
// (QT_XCB_GL_INTEGRATION=none while the QApplication starts: linking WebEngine would otherwise load Mesa's driver
// in every process at its start), and Chromium without the GPU (--disable-gpu in QTWEBENGINE_CHROMIUM_FLAGS while
// the first page starts WebEngine's browser); and, only when the process runs as root, --no-sandbox: Chromium's
// sandbox refuses to start for root, and then nothing would be shown at all. Values the environment holds already
// are kept (switches are added to them), and the variables are put back as they were once read, so that programs
// this process starts do not inherit them. Chromium's browser starts with the first control made: a process that
// shows no page never starts it.
//
// The control, on the UI thread:
//   WBM_NAVIGATE  lParam: a UTF-8 text. Only the addresses IsNavigableWebAddress accepts are loaded; any other is
//                 refused (logged with its scheme, nothing else of it): the page shown stays and no event is
//                 posted. Each load of the page, also one the page starts itself (a link, a script), posts
//                 WM_USER + 1 to the control's parent when it starts and WM_USER + 2 when it ends, failed or not,
//                 both with wParam and lParam 0. A page's own navigation to a refused address is refused too, in
//                 frames as well, and a page never opens windows. Pages never enter a history.
//   WBM_REFRESH   loads the page shown again (with both events).
// Pages show at the window's DPI (zoom DPI / 96), offer no context menu and show no dialog box of their own
// (script alerts, confirmations, prompts, downloads: none). Pages are kept in memory only (no cookies, cache or
// storage written to the disk).
#pragma once

#include "platform/ui/window.h"

#include <string>

namespace kyt::win {

// 1 when the web engine's control is installed (also when it was already), 0 when it is too late (Qt has started):
// the seam's own control then stays.
int UseWebEngine();

// What a program built with AddressSanitizer that shows pages gives as its __asan_default_options: Chromium inside
// Qt WebEngine frees some of its own objects through a base class of another size (when a page goes), which would
// end the program; that one check is off. The environment's ASAN_OPTIONS still decides every other setting.
inline constexpr const char* WEB_ENGINE_ASAN_OPTIONS = "new_delete_type_mismatch=0";

// Whether the control goes to the address: "about:blank", a file: URL, an absolute local path, an http: or https:
// URL with a host (schemes in any case). Everything else (javascript:, data:, ftp:, blob:, view-source:, custom
// handlers, relative paths) is refused. UTF-8; null is refused.
bool IsNavigableWebAddress(const char* utf8);

} // namespace kyt::win

namespace kyt::win::test {
// What a web engine control shows: the address of its page, the loads that ended, the navigations it refused,
// whether it keeps a way back, whether it offers a context menu, the zoom and the text of the page (read from the
// page, waiting for it at most about ten seconds).
struct WebEngineView {
    std::string url;
    int completed = 0;
    int refused = 0;
    bool canGoBack = false;
    bool contextMenu = true;
    double zoom = 1.0;
    std::string text;
};
bool WebEngineViewOf(HWND control, WebEngineView* out);
} // namespace kyt::win::test
