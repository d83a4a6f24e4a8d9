/*
 * Shows web content in a toolkit element by hosting a browser control inside the element's native
 * window. WM_CREATE makes the KytWebBrowser, which makes the control as a child window and drives
 * it with messages. Notifications travel the other way, as window messages that WindowProc turns
 * into calls of the registered handlers. The window finds its object through GWLP_USERDATA, set in
 * WM_CREATE and cleared at the end, so a late message meets null. The element owns the browser
 * host and drops it in its destructor, in Destroy or on WM_NCDESTROY, whichever comes first.
 */
#include "ui/webview.h"

#include "platform/ui/webbrowser.h"
#include "ui/utilities.h"
#include "utils/log.h"

#include <cstring>

using namespace kyt::win;

namespace {
constexpr const char* TAG = "KytUiWebView";
constexpr const char* BROWSER_TAG = "KytWebBrowser";
} // namespace

// ---- KytWebBrowser ----

KytWebBrowser::KytWebBrowser(HWND host) : host_(host)
{
    if (!CreateBrowser())
        return;
    ShowWindow(control_, SW_SHOW);
    Navigate("about:blank");
}

KytWebBrowser::~KytWebBrowser()
{
    if (!control_)
        return;
    // When the host window has gone first, its child went with it; then the stale handle is merely
    // forgotten.
    if (kyt::win::IsWindow(control_)) {
        Navigate("about:blank");
        DestroyWindow(control_);
    }
    control_ = nullptr;
}

bool KytWebBrowser::CreateBrowser()
{
    if (control_)
        return true;
    if (!host_ || !RegisterWebBrowserClass()) {
        KYT_LOG_W(BROWSER_TAG, "KytWebBrowser::CreateBrowser: failed to create the web browser control");
        return false;
    }
    // rect_ is still all zero when the constructor calls this, so the control starts with no size
    // and gets one from SetRect.
    control_ = CreateWindowExX(0, WEB_BROWSER_CLASS, nullptr, WS_CHILD, rect_.left, rect_.top,
                               rect_.right - rect_.left, rect_.bottom - rect_.top, host_, nullptr, nullptr, nullptr);
    if (!control_) {
        KYT_LOG_W(BROWSER_TAG, "KytWebBrowser::CreateBrowser: failed to create the web browser control");
        return false;
    }
    return true;
}

void KytWebBrowser::Navigate(const char* utf8)
{
    // The string's address travels in lParam. SendMessageW returns after the control has handled
    // it, so the text has to live just for this call; a posted message would outlast it.
    if (control_ && utf8)
        SendMessageW(control_, WBM_NAVIGATE, 0, reinterpret_cast<LPARAM>(utf8));
}

void KytWebBrowser::SetRect(const RECT& rect)
{
    rect_ = rect;
    if (control_)
        SetWindowPos(control_, nullptr, rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
}

void KytWebBrowser::Refresh()
{
    if (control_)
        SendMessageW(control_, WBM_REFRESH, 0, 0);
}

// ---- KytUiWebView ----

KytUiWebView::KytUiWebView(KytUiElement* parent) : KytUiElement(parent)
{
    uiClass_ = "KytUiWebView";
    SetWindowClassName("KytUiWebView");
    // Called during construction, this is KytUiWebView's own Create even when the object is of a
    // derived class.
    Create();
}

KytUiWebView::~KytUiWebView()
{
    // The browser goes while its host window still exists. The user data is then cleared before
    // DestroyWindow, so that messages sent during destruction do not reach a half-destroyed
    // object.
    DeleteBrowser();
    if (hwnd_ && kyt::win::IsWindow(hwnd_)) {
        SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
        DestroyWindow(hwnd_);
    }
    hwnd_ = nullptr;
}

int KytUiWebView::Init()
{
    uiClass_ = "KytUiWebView";
    SetWindowClassName("KytUiWebView");
    return Create();
}

int KytUiWebView::Create()
{
    KytUiElement* w = GetParentWindow();
    if (!w) {
        KYT_LOG_W(TAG, "KytUiWebView::Create: root element must be a window");
        return 0;
    }
    WNDCLASSEXX wc;
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = &KytUiWebView::WindowProc;
    wc.hInstance = classRecord_.instance;
    wc.hbrBackground = GetBackground();
    wc.lpszClassName = GetWindowClassName();
    // A second web view finds the class already registered, which counts as success.
    if (!RegisterClassExX(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
        KYT_LOG_W(TAG, "KytUiWebView::Create: the window class could not be registered");
        return 0;
    }
    DWORD style = WS_CHILD;
    if (visible_)
        style |= WS_VISIBLE;
    // WM_CREATE runs inside this call and uses the last argument to set hwnd_ and browser_. The
    // window starts at 0 x 0 and is sized by layout.
    hwnd_ = CreateWindowExX(exStyle_, GetWindowClassName(), nullptr, style, 0, 0, 0, 0, w->GetHandle(), nullptr,
                            classRecord_.instance, this);
    KytUiElement::Create();
    return 1;
}

void KytUiWebView::Arrange(const KytUiRect& rect)
{
    KytUiElement::Arrange(rect);
    if (browser_ && hwnd_) {
        RECT client{};
        // Read after the base class's Arrange, so that a size given to the window there is the one
        // passed on to the control.
        GetClientRect(hwnd_, &client);
        browser_->SetRect(client);
    }
}

int KytUiWebView::HandleMessage(KytUiMessage* msg)
{
    if (msg && msg->message == WM_DPICHANGED) {
        RefreshDpi();
        if (browser_)
            browser_->Refresh();
    }
    return 0;
}

int KytUiWebView::RegisterCallback(const char* name, KytUiAnyFn fn, void* user)
{
    if (!name)
        return 0;
    if (std::strcmp(name, "OnBeforeNavigate") == 0) {
        // The cast drops type checking: fn must really have the KytUiHandler signature, since
        // WindowProc calls it as one.
        onBeforeNavigate_ = reinterpret_cast<KytUiHandler>(fn);
        onBeforeNavigateUser_ = user;
        return 1;
    }
    if (std::strcmp(name, "OnDocumentComplete") == 0) {
        onDocumentComplete_ = reinterpret_cast<KytUiHandler>(fn);
        onDocumentCompleteUser_ = user;
        return 1;
    }
    return 0;
}

void KytUiWebView::Destroy()
{
    DeleteBrowser();
    KytUiElement::Destroy();
}

void KytUiWebView::DeleteBrowser()
{
    delete browser_;
    // Cleared so that Destroy, the destructor and WM_NCDESTROY can each call this without deleting
    // the host twice.
    browser_ = nullptr;
}

void KytUiWebView::Navigate(const char* utf8)
{
    if (browser_)
        browser_->Navigate(utf8);
}

LRESULT KytUiWebView::WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    // Null for messages that come before WM_CREATE, hence the tests of self below.
    auto* self = reinterpret_cast<KytUiWebView*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    switch (msg) {
    case WM_CREATE: {
        const auto* cs = reinterpret_cast<const CREATESTRUCTW*>(lParam);
        self = cs ? static_cast<KytUiWebView*>(cs->lpCreateParams) : nullptr;
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
        if (self) {
            self->hwnd_ = hwnd;
            self->browser_ = new KytWebBrowser(hwnd);
            RECT client{};
            GetClientRect(hwnd, &client);
            self->browser_->SetRect(client);
        }
        return 0;
    }
    case WBN_BEFORENAVIGATE:
        if (self && self->onBeforeNavigate_)
            self->onBeforeNavigate_(self, self->onBeforeNavigateUser_, 0);
        return 0;
    case WBN_DOCUMENTCOMPLETE:
        if (self && self->onDocumentComplete_)
            self->onDocumentComplete_(self, self->onDocumentCompleteUser_, 0);
        return 0;
    case WM_NCDESTROY:
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
        // This path also covers a window destroyed from outside, for example along with its
        // parent. With hwnd_ cleared, the destructor does not try to destroy it again.
        if (self) {
            // The control went with this window.
            self->DeleteBrowser();
            self->hwnd_ = nullptr;
        }
        break;
    default:
        break;
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}
