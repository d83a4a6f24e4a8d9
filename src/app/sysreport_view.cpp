/*
 * Shows a finished report file in a window with a web view and a bar of buttons to open it
 * elsewhere or save a copy. Show checks the file, creates the window and navigates to the file;
 * OnCreate builds the contents, and the two navigation callbacks run the spinner. One ViewWindow
 * per window is passed to the callbacks as their user pointer and lives until OnDestroy, which
 * also deletes the report file. So the file lasts only as long as its window, and what the user
 * wants to keep has to be saved before closing.
 */
#include "app/sysreport_view.h"

#include "app/dialog_look.h"
#include "platform/ui/shell.h"
#include "platform/x11/nt.h"
#include "platform/ui/ui_thread.h"
#include "shared/resource.h"
#include "ui/button.h"
#include "ui/filedialog.h"
#include "ui/layout.h"
#include "ui/message_window.h"
#include "ui/spinner.h"
#include "ui/utilities.h"
#include "ui/webview.h"
#include "ui/window.h"
#include "utils/file.h"
#include "utils/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

using namespace kyt::win;

namespace {

constexpr const char* TAG = "KytSondrReportViewWindow";
// Room for 256 bytes and the terminator; snprintf cuts a longer window title.
constexpr size_t TITLE_SIZE = 257;

const char* T(const char* key)
{
    return KytDialogLook_Text(key);
}

// Allocated by Show and freed by OnDestroy. The element pointers are null until OnCreate fills
// them, and hwnd is set only after Create has returned, so OnCreate cannot use it.
struct ViewWindow {
    HWND hwnd = nullptr;
    KytUiWindow* window = nullptr;
    KytUiWindow* bottom = nullptr;
    KytUiWebView* webView = nullptr;
    KytUiCircularProgressBar* spinner = nullptr;
    KytUiButton* open = nullptr;
    KytUiButton* save = nullptr;
    std::string title;
    std::string path;
};

// The window shown most recently, or null once that one is destroyed, even if older ones are still
// open. It does not own the window.
ViewWindow* g_last = nullptr;

// Relies on the spinner being there, which holds because Show navigates only after OnCreate has
// built everything.
int OnBeforeNavigate(KytUiElement*, void* user, intptr_t)
{
    static_cast<ViewWindow*>(user)->spinner->Start();
    return 0;
}

int OnDocumentComplete(KytUiElement*, void* user, intptr_t)
{
    static_cast<ViewWindow*>(user)->spinner->Stop();
    return 0;
}

int OnOpen(KytUiElement*, void* user, intptr_t)
{
    auto* v = static_cast<ViewWindow*>(user);
    // Follows the Windows convention for ShellExecute, where results up to 32 are errors.
    if (KytNt_ShellExecute(nullptr, "open", v->path.c_str(), nullptr, nullptr, SW_SHOW) <= 32)
        KYT_LOG_W(TAG, "the report could not be opened in the browser");
    return 0;
}

// Copies the file over the destination (replacing it): 0 or errno.
int CopyFile(const std::string& from, const std::string& to)
{
    const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return errno;
    // The mode applies only to a file created here and is narrowed by the umask; one that exists
    // keeps its mode and loses its old content.
    const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        // Saved first, because close may change errno.
        const int e = errno;
        close(in);
        return e;
    }
    int result = 0;
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(in, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            result = errno;
            break;
        }
        if (n == 0)
            break;
        ssize_t done = 0;
        while (done < n) {
            const ssize_t m = write(out, buffer + done, static_cast<size_t>(n - done));
            if (m < 0 && errno == EINTR)
                continue;
            if (m <= 0) {
                // A write of 0 bytes sets no errno, so EIO stands in; a result of 0 would read as
                // success.
                result = m < 0 ? errno : EIO;
                break;
            }
            done += m;
        }
        // The break above leaves only the inner loop, so the outer one has to be left here.
        if (result)
            break;
    }
    close(in);
    // A write error may show up only on close. An earlier error is kept, as it is nearer to the
    // cause.
    if (close(out) != 0 && !result)
        result = errno;
    return result;
}

int OnDestroy(KytUiElement*, void* user, intptr_t)
{
    auto* v = static_cast<ViewWindow*>(user);
    KytFile_Delete(v->path.c_str());
    // Another report may have been shown since, and its entry must stay.
    if (g_last == v)
        g_last = nullptr;
    // The element goes once the window's destruction is over (the toolkit must not delete it inside its own
    // message): posted to the UI thread's queue.
    // A child window is not deleted with its parent's tree: the button bar goes first, by hand.
    KytUiWindow* window = v->window;
    // Both pointers are copied to locals because v is freed below, before the posted function
    // runs.
    KytUiWindow* bottom = v->bottom;
    PostToUiThread([window, bottom] {
        delete bottom;
        delete window;
    });
    delete v;
    return 0;
}

// Builds the web view with the button bar beneath it and stores the parts in v for the other
// callbacks. The theme is optional: without it the bar simply keeps its default background.
int OnCreate(KytUiElement*, void* user, intptr_t)
{
    auto* v = static_cast<ViewWindow*>(user);
    KytResource* theme = KytResource_Get();
    HBRUSH bar = theme ? KytResource_GetButtonBarBrush(theme) : nullptr;
    auto* root = new KytUiVLayout(v->window);
    v->webView = new KytUiWebView(root);
    v->webView->RegisterCallback("OnBeforeNavigate", OnBeforeNavigate, v);
    v->webView->RegisterCallback("OnDocumentComplete", OnDocumentComplete, v);
    auto* bottom = new KytUiWindow(root);
    v->bottom = bottom;
    bottom->SetWindowClassName("KytSondrReportBottomLayoutWindow");
    bottom->SetHeight(44);
    if (bar)
        bottom->SetBackground(bar);
    bottom->Create();
    auto* buttons = KytDialogLook_AddButtonBar(bottom, KytUiAlignment_Right);
    auto* left = KytDialogLook_AddButtonBar(buttons, KytUiAlignment_Left);
    v->spinner = new KytUiCircularProgressBar(left);
    v->spinner->SetSize(20, 20);
    v->spinner->SetMarginAll(4);
    v->spinner->SetColor(RGB(0xFF, 0xFF, 0xFF));
    if (bar)
        v->spinner->SetBackground(bar);
    v->spinner->SetVisibleWhenStopped(0);
    v->open = new KytUiButton(buttons);
    v->open->SetText(T("wndSondrReportView.btnOpen"));
    v->open->SetSize(170, 24);
    v->open->SetMarginAll(4);
    v->open->SetVertAlign(KytUiAlignment_Center);
    v->open->RegisterCallback("OnClick", OnOpen, v);
    v->save = new KytUiButton(buttons, IDOK);
    v->save->SetText(T("wndSondrReportView.btnSave"));
    v->save->SetSize(110, 24);
    v->save->SetMarginAll(4);
    v->save->SetVertAlign(KytUiAlignment_Center);
    v->save->RegisterCallback("OnClick", KytSondrReportViewWindow_OnSave, v);
    // Balances KytResource_Get, and is called only when that returned a theme.
    if (theme)
        KytResource_Release();
    return 0;
}

} // namespace

// Offers the report's own file name and copies the file to the place chosen. Cancelling and
// failing both return 0; the user is told of a failure by a message box.
int KytSondrReportViewWindow_OnSave(KytUiElement*, void* user, intptr_t)
{
    auto* v = static_cast<ViewWindow*>(user);
    KytFileDialog* dialog = KytFileDialog_New(1);
    if (!dialog)
        return 0;
    KytFileDialog_AddFilter(dialog, T("wndSondrReportView.lblFileFilterHtml"), "*.html");
    KytFileDialog_AddFilter(dialog, T("wndSondrReportView.lblFileFilterAll"), "*.*");
    KytFileDialog_SetDefaultExtension(dialog, "html");
    KytFileDialog_SetFileName(dialog, KytFile_Base(v->path.c_str()));
    char chosen[261] = {};
    const bool picked = KytFileDialog_Run(dialog, v->hwnd, chosen, sizeof(chosen));
    // The chosen path is in the local buffer, so the dialog can go before the copy starts.
    KytFileDialog_Free(dialog);
    if (!picked || !chosen[0])
        return 0;
    if (const int e = CopyFile(v->path, chosen)) {
        KYT_LOG_W(TAG, "failed to copy file (%d)", e);
        KytMessageWindow_Show(v->hwnd, T("wndSondrReportView.msgSaveFailed"), nullptr, MB_OK | MB_ICONWARNING);
    }
    return 0;
}

int KytSondrReportViewWindow_Show(const char* title, const char* path)
{
    struct stat st {};
    // Refuses anything but a regular file before something is allocated; the path must therefore
    // exist before the call.
    if (!path || stat(path, &st) != 0 || !S_ISREG(st.st_mode)) {
        KYT_LOG_W(TAG, "the file does not exist");
        return -1;
    }
    auto* v = new (std::nothrow) ViewWindow();
    if (!v)
        return -1;
    v->title = title ? title : "";
    v->path = path;
    v->window = new (std::nothrow) KytUiWindow();
    if (!v->window) {
        delete v;
        return -1;
    }
    KytUiWindow* window = v->window;
    window->SetWindowClassName("KytSondrReportViewWindow");
    char format[TITLE_SIZE] = {};
    // The translated text is itself the format string, so each translation may use at most two %s:
    // first the product name, then the report's title.
    std::snprintf(format, sizeof(format), T("wndSondrReportView.title"), T("drex.productName"), v->title.c_str());
    window->SetTitle(format);
    window->SetClientSize(640, 480);
    window->SetMinWidth(300);
    window->SetMinHeight(300);
    window->SetResizable(1);
    window->SetStyle(0xC80000);
    // Registered before Create, since OnCreate has to have run by the time v->webView is used
    // below.
    window->RegisterCallback("OnCreate", OnCreate, v);
    window->RegisterCallback("OnDestroy", OnDestroy, v);
    if (window->Create() != 1 || !window->GetHandle()) {
        KYT_LOG_W(TAG, "the window could not be built");
        delete v->bottom;
        delete window;
        delete v;
        return -1;
    }
    v->hwnd = window->GetHandle();
    window->Refresh();
    ShowWindow(v->hwnd, SW_SHOW);
    // Comes last, when the callbacks and the spinner are in place to follow the loading.
    v->webView->Navigate(v->path.c_str());
    g_last = v;
    return 1;
}

// Hands out borrowed pointers, the path among them, that are good only until that window is
// destroyed. On false the parts are left as they were.
bool KytSondrReportViewWindow_GetLast(KytSondrReportViewParts* parts)
{
    if (!parts || !g_last)
        return false;
    parts->window = g_last->hwnd;
    parts->webView = g_last->webView;
    parts->spinner = g_last->spinner;
    parts->open = g_last->open;
    parts->save = g_last->save;
    parts->path = g_last->path.c_str();
    return true;
}
