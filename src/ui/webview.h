// KytUiWebView: the element that shows web content, a plain native window of its own class ("KytUiWebView") in
// which its browser host (KytWebBrowser) runs the seam's web browser control. It navigates to a URL or a local file
// and raises "OnBeforeNavigate" and "OnDocumentComplete" (KytUiHandler: the web view, the user value, 0). The
// control's events arrive as posted messages (WM_USER + 1 and + 2), so their handlers run from the message loop,
// after the call that navigated has returned, and handlers registered right after construction still hear of the
// first navigation ("about:blank"). Neither event tells the address, and a navigation cannot be stopped.
//
// The control is the seam's web browser control (platform/ui/webbrowser.h): Qt WebEngine in the programs that
// install it (platform/ui/web/webengine.h: scripts run, only about:blank, local files and http/https are navigated
// to), else a rich-text view that runs no script. Not a tab stop. UI thread only.
#pragma once

#include "ui/element.h"

// The browser host: makes the control inside the host window, places it, navigates and reloads it. Each operation
// does nothing when the control could not be made.
class KytWebBrowser {
public:
    // Makes the control (CreateBrowser), shows it and navigates to "about:blank".
    explicit KytWebBrowser(kyt::win::HWND host);
    ~KytWebBrowser(); // "about:blank", then the control is destroyed
    KytWebBrowser(const KytWebBrowser&) = delete;
    KytWebBrowser& operator=(const KytWebBrowser&) = delete;

    // True when the control exists (made by the constructor).
    bool CreateBrowser();
    // A UTF-8 address or path, outside the control's history.
    void Navigate(const char* utf8);
    // Client pixels of the host window.
    void SetRect(const kyt::win::RECT& rect);
    void Refresh();
    kyt::win::HWND GetControlWindow() const { return control_; }
    kyt::win::HWND GetHostWindow() const { return host_; }
    kyt::win::RECT GetObjectRect() const { return rect_; }

private:
    kyt::win::HWND host_ = nullptr;
    kyt::win::HWND control_ = nullptr;
    kyt::win::RECT rect_{};
};

class KytUiWebView : public KytUiElement {
public:
    // Builds the element ("UiClass" and native class "KytUiWebView") and calls Create.
    explicit KytUiWebView(KytUiElement* parent);
    ~KytUiWebView() override;

    int Create() override;                             // 10
    void Arrange(const KytUiRect& rect) override;      // 12
    int HandleMessage(KytUiMessage* msg) override;     // 14: WM_DPICHANGED reloads; never handled
    int RegisterCallback(const char* name, KytUiAnyFn fn, void* user) override; // 15
    using KytUiElement::RegisterCallback;
    int Init() override;                               // 16
    void Destroy() override;                           // 17

    // Nothing without a browser host.
    void Navigate(const char* utf8);
    KytWebBrowser* GetBrowser() const { return browser_; }

    static kyt::win::LRESULT WindowProc(kyt::win::HWND hwnd, kyt::win::UINT msg, kyt::win::WPARAM wParam,
                                        kyt::win::LPARAM lParam);

private:
    void DeleteBrowser();

    KytWebBrowser* browser_ = nullptr;
    KytUiHandler onBeforeNavigate_ = nullptr;
    void* onBeforeNavigateUser_ = nullptr;
    KytUiHandler onDocumentComplete_ = nullptr;
    void* onDocumentCompleteUser_ = nullptr;
};
