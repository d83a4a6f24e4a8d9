// The web browser control of the window-system seam ("KytWebBrowserControl"), over a QTextBrowser: it shows local
// HTML files as Qt's rich text can (no script runs, nothing is fetched from the network) and stands in for the
// system's web browser control inside the toolkit's web view. RegisterWebBrowserClass registers the class once.
//
// Messages (UI thread):
//   WBM_NAVIGATE  lParam: a UTF-8 text, "about:blank", a local path or a file: URL. The navigation is announced to
//                 the control's parent by posting WM_USER + 1 (before navigating) and, once the page is shown,
//                 WM_USER + 2 (document complete), both with wParam and lParam 0: the parent's handlers run after
//                 the call has returned. Pages never enter a history. A path that cannot be read shows an empty
//                 page; any other address (http, https, ...) is not fetched and shows an empty page too.
//   WBM_REFRESH   reads the page shown again (no events).
// The page offers no context menu. A link in the page moves within it (#anchor) or, to another local page,
// navigates there as WBM_NAVIGATE does; links elsewhere are not followed.
//
// A program that shows web pages installs Qt WebEngine's control in its place before the class is registered
// (platform/ui/web/webengine.h, SetWebBrowserProcedure): the same class name and messages over a real browser.
#pragma once

#include "platform/ui/window.h"

#include <string>

namespace kyt::win {

constexpr UINT WBM_NAVIGATE = WM_USER + 0x120;
constexpr UINT WBM_REFRESH = WM_USER + 0x121;
// The events the control posts to its parent.
constexpr UINT WBN_BEFORENAVIGATE = WM_USER + 1;
constexpr UINT WBN_DOCUMENTCOMPLETE = WM_USER + 2;

// TRUE once the class is registered (also when it was already); UI thread.
BOOL RegisterWebBrowserClass();
// The class's procedure from then on, in place of the seam's own (null: the seam's own); it takes effect at the
// registration, so it is set before the first web browser control is made. Any thread before the UI starts.
void SetWebBrowserProcedure(WNDPROC proc);
inline constexpr const char* WEB_BROWSER_CLASS = "KytWebBrowserControl";

} // namespace kyt::win

namespace kyt::win::test {
// What the control shows: the local file of the page (empty for about:blank and unreadable addresses), the number of
// times a page was read, the plain text shown and whether Qt keeps a way back.
struct WebBrowserView {
    std::string file;
    int loads = 0;
    std::string text;
    bool canGoBack = false;
    bool contextMenu = true;
};
bool WebBrowserViewOf(HWND hwnd, WebBrowserView* out);
} // namespace kyt::win::test
