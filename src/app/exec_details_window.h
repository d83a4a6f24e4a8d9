// The details of one execution of the exec sessions window: a modal window with the task type and status, the
// command as it was sent, the output file (with a button that opens it), the exit code and the last bytes of the
// output. The output is shown as text: up to a NUL byte, undecodable bytes marked, line feeds as line breaks.
// UI thread only.
#pragma once

#include "platform/ui/win_types.h"

#include <cstdint>
#include <string>

struct KytExecDetailsWindow;
class KytUiElement;

// What the window shows (copies; the execution itself may be gone).
struct KytExecDetails {
    uint32_t style = 0;
    std::string status;     // the status text
    std::string command;    // as sent
    std::string outputFile; // empty when the output went to no file
    std::string output;     // the kept bytes of the output
    bool exited = false;    // the exit status is known
    uint32_t exitStatus = 0;
};

// The window made, built and sized; null when it cannot be made.
KytExecDetailsWindow* KytExecDetailsWindow_New(kyt::win::HWND owner, const KytExecDetails& details);
// The modal loop: 0 after Done or a close, -1 when the window went another way or for a null record.
int KytExecDetailsWindow_Run(KytExecDetailsWindow* window);
kyt::win::HWND KytExecDetailsWindow_GetHandle(const KytExecDetailsWindow* window);
// Destroys the window when it is still there and frees the record (null ignored).
void KytExecDetailsWindow_Free(KytExecDetailsWindow* window);

// What a test sees of a details window: called once it is built, before its loop runs (null removes the hook).
struct KytExecDetailsView {
    kyt::win::HWND window = nullptr;
    KytUiElement* header = nullptr;
    KytUiElement* commandBox = nullptr;
    KytUiElement* logPathBox = nullptr;
    KytUiElement* openButton = nullptr;
    KytUiElement* exitCodeBox = nullptr;
    KytUiElement* outputBox = nullptr;
    KytUiElement* doneButton = nullptr;
};
using KytExecDetailsHook = void (*)(void* user, const KytExecDetailsView* view);
void KytExecDetailsWindow_SetTestHook(KytExecDetailsHook hook, void* user);
