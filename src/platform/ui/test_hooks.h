// What the seam's tests (and the toolkit's) reach behind a handle.
#pragma once

#include "platform/ui/win_types.h"

#include <functional>
#include <string>
#include <vector>

class QWidget;

namespace kyt::win::test {

// The widget of a window; null for stale handles and message-only windows.
QWidget* WidgetOf(HWND hwnd);
// Deletes the widgets and timers of destroyed windows now (Qt deletes them
// once control returns to its loop).
void Flush();
// Number of live windows.
int WindowCount();

// Sends a key press and release to the window's widget (to the Qt widget a
// control hosts) as the keyboard would
// (modifiers: 1 Shift, 2 Ctrl, 4 Alt); false for a stale handle or a key
// without a Qt key.
bool SendKey(HWND hwnd, UINT vk, int modifiers = 0);

// The tooltip text a window shows now (empty while none is active).
std::u16string ToolTipOf(HWND hwnd);

// The running file dialog, as a test sees it. Choose selects a path and
// presses the accept button (an open dialog accepts existing files only);
// Cancel presses cancel.
class FileDialogControl {
public:
    virtual ~FileDialogControl() = default;
    virtual bool IsSave() const = 0;
    virtual bool PicksFolder() const = 0;
    virtual std::u16string Title() const = 0;
    virtual std::vector<std::u16string> NameFilters() const = 0;
    virtual std::u16string DefaultSuffix() const = 0;
    virtual std::u16string Directory() const = 0;
    virtual void Choose(const std::u16string& path) = 0;
    virtual void Cancel() = 0;
};
// Called once the dialog runs its loop; null removes the hook.
using FileDialogHook = std::function<void(FileDialogControl&)>;
void SetFileDialogHook(FileDialogHook hook);
// CoCreateInstance of the file dialogs fails with CLASS_E_CLASSNOTAVAILABLE
// (a system without the common item dialog).
void SetFileDialogClassMissing(bool missing);
// File dialogs run so far (the common and the classic ones alike).
int FileDialogRuns();

// MessageBeep calls so far.
int BeepCount();

// LoadLibraryA("msftedit.dll") fails (a system without the rich edit library).
void SetRichEditMissing(bool missing);

} // namespace kyt::win::test
