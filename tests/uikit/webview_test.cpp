// The web view: its events come from the loop after each navigation (the first one to about:blank too), local
// pages are shown and kept out of any history, other addresses are never fetched, the control fills the element and
// a DPI change reads the page again.
#include "control_fixture.h"

#include "platform/ui/webbrowser.h"
#include "support/temp_dir.h"
#include "ui/webview.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace kyt::win;
using kyt_test::ControlWindow;
using kyt_test::PumpEvents;

// Both callbacks append here, so one vector shows their number and their order.
struct Events {
    std::vector<std::string> seen;
};

int OnBefore(KytUiElement*, void* user, intptr_t)
{
    static_cast<Events*>(user)->seen.push_back("before");
    return 0;
}

int OnComplete(KytUiElement*, void* user, intptr_t)
{
    static_cast<Events*>(user)->seen.push_back("complete");
    return 0;
}

// Takes a snapshot, so call it again after a navigation. It returns a value, where an ASSERT
// cannot be used; on a failure the caller gets a default view and the test is marked as failed.
test::WebBrowserView ViewOf(KytUiWebView* view)
{
    test::WebBrowserView out;
    EXPECT_TRUE(view->GetBrowser() && test::WebBrowserViewOf(view->GetBrowser()->GetControlWindow(), &out));
    return out;
}

// The script would add "SCRIPT RAN" to the text of the page, so a missing marker shows that
// scripts are off.
void WritePage(const std::string& path, const std::string& body)
{
    // The stream is a temporary: it closes at the end of the statement, so the page is complete on
    // disk before anything navigates to it.
    std::ofstream(path, std::ios::binary) << "<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head><body>" << body
                                          << "<script>document.write('SCRIPT RAN');</script></body></html>";
}

TEST(WebView, EventsComeFromTheLoopForEveryNavigationTheFirstIncluded)
{
    ControlWindow w("KytTestWebView", 400, 300);
    ASSERT_NE(w.root, nullptr);
    Events events;
    // The constructor already starts the navigation to about:blank. Callbacks registered after it
    // still see that navigation, because its events wait for the loop.
    auto* view = new KytUiWebView(w.root);
    view->RegisterCallback("OnBeforeNavigate", OnBefore, &events);
    view->RegisterCallback("OnDocumentComplete", OnComplete, &events);
    ASSERT_NE(view->GetBrowser(), nullptr);
    EXPECT_TRUE(events.seen.empty()) << "an event ran inside the constructor";
    PumpEvents();
    EXPECT_EQ(events.seen, (std::vector<std::string>{"before", "complete"})) << "the first about:blank";

    kyt_test::TempDir dir("kyt_webview");
    ASSERT_TRUE(dir.ok());
    // Accents and a blank in the name test the way from a UTF-8 path to the browser and back, as
    // shown.file must equal it exactly.
    const std::string page = dir.Path("r\xC3\xA9sum\xC3\xA9 page.html");
    WritePage(page, "<h1>Hello report</h1>");
    events.seen.clear();
    view->Navigate(page.c_str());
    // Navigate returns before its events run, so a caller may still finish its own work first.
    EXPECT_TRUE(events.seen.empty());
    PumpEvents();
    EXPECT_EQ(events.seen, (std::vector<std::string>{"before", "complete"}));
    const test::WebBrowserView shown = ViewOf(view);
    EXPECT_EQ(shown.file, page);
    EXPECT_NE(shown.text.find("Hello report"), std::string::npos) << shown.text;
    EXPECT_EQ(shown.text.find("SCRIPT RAN"), std::string::npos) << "a script ran";
    EXPECT_FALSE(shown.canGoBack);
    EXPECT_FALSE(shown.contextMenu);

    // The same page through a file: URL, then a second page: still no way back.
    const std::string other = dir.Path("other.html");
    WritePage(other, "<p>Second</p>");
    // Both navigations are started before the loop runs. The checks look at the page that remains
    // and do not count the events of the pair.
    view->Navigate(("file://" + page).c_str());
    view->Navigate(other.c_str());
    PumpEvents();
    EXPECT_EQ(ViewOf(view).file, other);
    EXPECT_FALSE(ViewOf(view).canGoBack);
}

TEST(WebView, AddressesElsewhereAreNeverFetched)
{
    ControlWindow w("KytTestWebViewRemote", 400, 300);
    ASSERT_NE(w.root, nullptr);
    auto* view = new KytUiWebView(w.root);
    // Delivers the events of the first about:blank now, before the callbacks are registered, so
    // the loop counts those of its own navigations.
    PumpEvents();
    // Two remote addresses and one local path with no file behind it. All three must end with an
    // empty page and still raise both events, so a caller waiting for completion is not left
    // hanging.
    for (const char* address : {"http://127.0.0.1:9/x.html", "https://example.invalid/", "/no/such/file.html"}) {
        Events events;
        view->RegisterCallback("OnBeforeNavigate", OnBefore, &events);
        view->RegisterCallback("OnDocumentComplete", OnComplete, &events);
        view->Navigate(address);
        PumpEvents();
        EXPECT_EQ(events.seen, (std::vector<std::string>{"before", "complete"})) << address;
        const test::WebBrowserView shown = ViewOf(view);
        EXPECT_TRUE(shown.file.empty()) << address;
        EXPECT_TRUE(shown.text.empty()) << address << ": " << shown.text;
        // Empty handlers replace the callbacks before events goes out of scope. The view lives on
        // through the next round and must not keep the address of a dead object.
        view->RegisterCallback("OnBeforeNavigate", KytUiHandler{}, nullptr);
        view->RegisterCallback("OnDocumentComplete", KytUiHandler{}, nullptr);
    }
}

TEST(WebView, TheControlFillsTheElementAndADpiChangeReadsThePageAgain)
{
    ControlWindow w("KytTestWebViewSize", 420, 310);
    ASSERT_NE(w.root, nullptr);
    auto* view = new KytUiWebView(w.root);
    // The element gets its size from the layout, so the client areas are compared after it.
    w.Layout();
    const HWND control = view->GetBrowser()->GetControlWindow();
    RECT element{};
    RECT inside{};
    GetClientRect(view->GetHandle(), &element);
    GetClientRect(control, &inside);
    EXPECT_GT(element.right, 0);
    EXPECT_EQ(inside.right - inside.left, element.right - element.left);
    EXPECT_EQ(inside.bottom - inside.top, element.bottom - element.top);

    kyt_test::TempDir dir("kyt_webview");
    ASSERT_TRUE(dir.ok());
    const std::string page = dir.Path("dpi.html");
    WritePage(page, "<p>Scaled</p>");
    view->Navigate(page.c_str());
    PumpEvents();
    // The count so far is the baseline, since earlier navigations may be in it.
    const int loads = ViewOf(view).loads;
    // The window moves to a 144 DPI screen.
    RECT suggested{0, 0, 630, 465};
    // Both halves of wParam carry the new DPI. The suggested rectangle is the client size times
    // 144/96: 420 becomes 630 and 310 becomes 465.
    SendMessageW(w.hwnd(), WM_DPICHANGED, MAKEWPARAM(144, 144), reinterpret_cast<LPARAM>(&suggested));
    PumpEvents();
    // Exactly one more load: the change must read the page again, but not twice.
    EXPECT_EQ(ViewOf(view).loads, loads + 1);
}

} // namespace
