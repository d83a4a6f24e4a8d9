/*
 * Shows one command execution in a modal window: its type and status, command text, log file path,
 * exit code and output. New copies the details, makes the frame and lets Build fill it, so a
 * returned object is ready for Run, which blocks until the dialog ends. The copy serves the button
 * handlers while the loop runs. The stored handle ties the parts together: OnDestroy clears it,
 * and Run, GetHandle and Free go by it.
 */
#include "app/exec_details_window.h"

#include "app/dialog_look.h"
#include "app/exec_sessions_window.h"
#include "app/exec_text.h"
#include "platform/ui/monitor.h"
#include "platform/ui/shell.h"
#include "platform/x11/nt.h"
#include "ui/button.h"
#include "ui/label.h"
#include "ui/layout.h"
#include "ui/textbox.h"
#include "ui/utilities.h"
#include "ui/window.h"
#include "utils/log.h"
#include "utils/string.h"

#include <cstdlib>
#include <memory>
#include <new>
#include <string>

using namespace kyt::win;

namespace {

constexpr const char* TAG = "KytExecSessionsWindow";
constexpr size_t TITLE_SIZE = 256;
// Multi-line, scrolling sideways, both scroll bars.
constexpr uint32_t TEXT_BOX_STYLE = 0x300084;

KytExecDetailsHook g_hook = nullptr;
void* g_hookUser = nullptr;

const char* T(const char* key)
{
    return KytDialogLook_Text(key);
}

} // namespace

// Passed as the user pointer to the callbacks, so it must outlive the window. The element pointers
// in view are borrowed from the window's tree.
struct KytExecDetailsWindow {
    HWND hwnd = nullptr;
    HWND owner = nullptr;
    // A copy, so the caller's record may go away while the dialog is open; OnOpen reads the file
    // path from here.
    KytExecDetails details;
    std::string outputText;
    KytUiWindow* window = nullptr;
    KytExecDetailsView view;
};

namespace {

// The kept bytes as the box shows them: text up to a NUL, undecodable bytes marked, each line feed a line break.
std::string OutputText(const std::string& bytes)
{
    const std::string text = KytExecText_Showable(bytes.data(), bytes.size());
    if (text.empty())
        return text;
    // Windows edit controls break lines at CR LF, so "a\nb" becomes "a\r\nb". If the replacement
    // gives null, the text is used with its bare line feeds.
    char* lines = KytString_ReplaceChar(text.c_str(), '\n', "\r\n");
    std::string out = lines ? lines : text;
    std::free(lines);
    return out;
}

KytUiTextBox* AddReadOnlyBox(KytUiElement* parent, uint32_t style)
{
    auto* box = new KytUiTextBox(parent, style);
    box->SetReadOnly(1);
    return box;
}

int OnOpen(KytUiElement*, void* user, intptr_t)
{
    auto* w = static_cast<KytExecDetailsWindow*>(user);
    if (w->details.outputFile.empty())
        return 0;
    // ShellExecute reports success with a value above 32; anything up to 32 is an error code.
    if (KytNt_ShellExecute(w->hwnd, "open", w->details.outputFile.c_str(), nullptr, nullptr, SW_SHOWNORMAL) <= 32)
        KYT_LOG_W(TAG, "the output file could not be opened");
    return 0;
}

int OnDone(KytUiElement*, void* user, intptr_t)
{
    static_cast<KytExecDetailsWindow*>(user)->window->EndDialog(0);
    return 0;
}

int OnDestroy(KytUiElement*, void* user, intptr_t)
{
    // Destroying the window makes the handle invalid, so it is cleared for Run and GetHandle. This
    // writes to the record, which therefore has to exist until the window is gone.
    static_cast<KytExecDetailsWindow*>(user)->hwnd = nullptr;
    return 0;
}

void Build(KytExecDetailsWindow* w)
{
    const KytExecDetails& d = w->details;
    auto* root = new KytUiVLayout(w->window);

    const std::string header = std::string(KytExecSessionsWindow_GetTypeName(d.style)) + " (" + d.status + ")";
    w->view.header = KytDialogLook_AddHeader(root, header.c_str());

    auto* command = AddReadOnlyBox(root, TEXT_BOX_STYLE);
    command->SetFont(KytDialogLook_CodeFont());
    command->SetHeight(100);
    command->SetMargin(10, 0, 10, 10);
    command->SetText(KytExecText_Showable(d.command.data(), d.command.size()).c_str());
    w->view.commandBox = command;

    KytDialogLook_AddHeader(root, T("wndExecSessionEntry.lblOutput"));
    // Shared by the Open button and the exit code box, so that both rows stay aligned whatever the
    // system metric is.
    const int32_t rightMargin = GetSystemMetrics(SM_CYVTHUMB) + 10;
    auto* logRow = new KytUiHLayout(root);
    logRow->SetInnerVertAlign(KytUiAlignment_Center);
    logRow->SetHeight(24);
    logRow->SetMarginBottom(10);
    auto* logPath = AddReadOnlyBox(logRow, 0);
    logPath->SetMargin(10, 0, 10, 0);
    logPath->SetHeight(20);
    logPath->SetText(d.outputFile.empty() ? T("wndExecSessionEntry.lblNoLogFile") : d.outputFile.c_str());
    w->view.logPathBox = logPath;
    auto* open = new KytUiButton(logRow);
    open->SetText(T("wndExecSessionEntry.btnOpen"));
    open->SetSize(96, 24);
    open->SetMarginRight(rightMargin);
    open->SetVertAlign(KytUiAlignment_Center);
    // Disabled without a log file; OnOpen tests for the empty path as well.
    open->SetEnabled(d.outputFile.empty() ? 0 : 1);
    open->RegisterCallback("OnClick", OnOpen, w);
    w->view.openButton = open;

    // The task's exit code, which the output alone does not tell.
    auto* exitRow = new KytUiHLayout(root);
    exitRow->SetInnerVertAlign(KytUiAlignment_Center);
    exitRow->SetHeight(24);
    exitRow->SetMarginBottom(10);
    auto* exitLabel = new KytUiLabel(exitRow);
    exitLabel->SetText(T("wndExecSessionEntry.lblExitCode"));
    exitLabel->SetAutoWidth(0);
    exitLabel->SetWidth(96);
    exitLabel->SetHeight(20);
    exitLabel->SetMargin(10, 0, 0, 0);
    exitLabel->SetEllipsis(DT_END_ELLIPSIS);
    exitLabel->SetVertAlign(KytUiAlignment_Center);
    // Its box ends where the log path's does.
    auto* exitCode = AddReadOnlyBox(exitRow, 0);
    // Adds up what stands to the right of the log path: its own margin 10, the button's 96 and the
    // button's right margin. If the metric were 17, rightMargin would be 27 and this margin 133.
    exitCode->SetMargin(0, 0, 10 + 96 + rightMargin, 0);
    exitCode->SetHeight(20);
    // The flag decides, not the number, because 0 is a valid exit code. The temporary string lives
    // until SetText returns.
    exitCode->SetText(d.exited ? std::to_string(d.exitStatus).c_str() : T("wndExecSessionEntry.lblNoExitCode"));
    w->view.exitCodeBox = exitCode;

    auto* output = AddReadOnlyBox(root, TEXT_BOX_STYLE);
    output->SetMargin(10, 0, 10, 10);
    output->SetText(w->outputText.empty() ? T("wndExecSessionEntry.lblNoOutput") : w->outputText.c_str());
    w->view.outputBox = output;

    KytUiHLayout* bar = KytDialogLook_AddButtonBar(root);
    auto* done = new KytUiButton(bar, IDOK);
    done->SetText(T("btnDone"));
    done->SetSize(96, 24);
    done->SetVertAlign(KytUiAlignment_Center);
    done->SetMarginAll(4);
    done->RegisterCallback("OnClick", OnDone, w);
    // Lets Enter close the dialog, as the default button of a Windows dialog does.
    w->window->SetDefaultButton(done);
    w->view.doneButton = done;
}

} // namespace

KytExecDetailsWindow* KytExecDetailsWindow_New(HWND owner, const KytExecDetails& details)
{
    auto* w = new (std::nothrow) KytExecDetailsWindow();
    if (!w)
        return nullptr;
    w->owner = owner;
    w->details = details;
    w->outputText = OutputText(details.output);
    w->window = new (std::nothrow) KytUiWindow();
    if (!w->window) {
        // No native window or element exists yet, so deleting the record is enough; later failures
        // go through Free.
        delete w;
        return nullptr;
    }
    KytUiWindow* window = w->window;
    window->SetWindowClassName("KytExecSessionEntryDetailsWindow");
    window->SetTitle(KytDialogLook_Format(T("wndExecSessionEntry.title"), T("drex.productName"), TITLE_SIZE).c_str());
    window->SetClientSize(300, 380);
    window->SetMinWidth(300);
    window->SetMinHeight(380);
    window->SetResizable(1);
    // Registered before the window is created, so the handle is cleared however the window comes
    // to be destroyed.
    window->RegisterCallback("OnDestroy", OnDestroy, w);
    w->hwnd = KytDialogLook_CreateModal(window, owner);
    if (!w->hwnd) {
        KYT_LOG_W(TAG, "the details window could not be made");
        KytExecDetailsWindow_Free(w);
        return nullptr;
    }
    Build(w);
    window->Refresh();
    window->CenterOnOwner();
    w->view.window = w->hwnd;
    return w;
}

int KytExecDetailsWindow_Run(KytExecDetailsWindow* w)
{
    // A window that was already destroyed has no handle left, so it cannot be run again and gives
    // -1.
    if (!w || !w->window || !w->hwnd)
        return -1;
    if (g_hook)
        g_hook(g_hookUser, &w->view);
    const int rc = w->window->RunDialog();
    // Passes on the loop's -1 and turns any other result into 0, so callers see just these two
    // values.
    return rc == -1 ? -1 : 0;
}

HWND KytExecDetailsWindow_GetHandle(const KytExecDetailsWindow* w)
{
    return w ? w->hwnd : nullptr;
}

void KytExecDetailsWindow_Free(KytExecDetailsWindow* w)
{
    if (!w)
        return;
    // The record is deleted last, because destroying the window calls OnDestroy, which writes to
    // it.
    KytDialogLook_Destroy(w->window, w->hwnd);
    delete w;
}

void KytExecDetailsWindow_SetTestHook(KytExecDetailsHook hook, void* user)
{
    // Replaces the earlier hook for the whole process; Run reads it just before its loop, and null
    // turns it off.
    g_hook = hook;
    g_hookUser = user;
}
