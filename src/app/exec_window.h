// The exec form: the modal window in which the viewer prepares one execution on the sharing machine and starts
// it through the exec channel's companion. One form per exec style: a run line (Run), a command line (Cmd), a
// program with its parameters and working directory (Process), a script typed or loaded from a file (Shell, Batch,
// PowerShell, AppleScript) and a system query (a command or an SQL query). Every style but Run also offers to save
// the output to a file on this computer.
//
// What the form sends is what it shows: the command, program, parameters and directory exactly as typed, nothing
// quoted, checked or refused for what it contains; a script loaded from a file is read as bytes (never through a
// shell) and sent as those bytes while the box still shows them unchanged; a field that would have to be cut to
// fit the request is not cut but named to the user. When both DREX_EXEC_SRD_LOGIN and DREX_EXEC_SRD_PASSWORD are
// set and the channel's key exchange has finished, their values go with the request as the account to run it
// under; they are never logged, shown or kept.
//
// UI thread only. The record owns its window; Run returns once the form has ended (1 after a started execution,
// 0 for Cancel or close, -1 when the window went another way, as when its owner was destroyed).
#pragma once

#include "app/exec_link.h"
#include "platform/ui/win_types.h"

#include <cstddef>
#include <cstdint>

struct KytExecWindow;
class KytUiElement;

// The room a script file is read into (bytes); a longer file is cut to it after the user agreed.
constexpr size_t KYT_EXEC_WINDOW_SCRIPT_ROOM = 32767;
// The most characters the command and script boxes take.
constexpr int32_t KYT_EXEC_WINDOW_TEXT_MAX = 32766;

// The form for the style (one exec style bit), its window created, laid out and sized; null for another style or
// when the window cannot be made. The link reaches the companion for each call.
KytExecWindow* KytExecWindow_New(kyt::win::HWND owner, const KytExecLink& link, uint32_t style);
// As above with a companion that outlives the form.
KytExecWindow* KytExecWindow_New(kyt::win::HWND owner, KytExecChannelEx* companion, uint32_t style);
// Runs the form modally: 1 when an execution was started, 0 for Cancel, -1 for a null record or a window that
// went another way.
int KytExecWindow_Run(KytExecWindow* window);
// Destroys the window when it is still there and frees the record (null ignored).
void KytExecWindow_Free(KytExecWindow* window);
kyt::win::HWND KytExecWindow_GetHandle(const KytExecWindow* window);

// Reads a script file as bytes: at most *length bytes into buffer. 1 with the whole file read, 0 when the file is
// longer than the buffer (its first *length bytes read), -1 when an argument is missing, the file cannot be opened
// or read, or nothing was read. *length becomes the number of bytes read. *isText becomes whether the bytes look
// like text; it keeps the caller's value when that cannot be told.
int KytExecWindow_GetFileContent(const char* path, char* buffer, size_t* length, bool* isText);

// What a test sees of a form: called once it is built, before its loop runs (null removes the hook). Elements a
// style has no use for are null.
struct KytExecWindowView {
    kyt::win::HWND window = nullptr;
    uint32_t style = 0;
    KytUiElement* mainBox = nullptr; // run line, command line, program file name or script
    KytUiElement* parametersBox = nullptr;
    KytUiElement* directoryBox = nullptr;
    KytUiElement* commandRadio = nullptr;
    KytUiElement* queryRadio = nullptr;
    KytUiElement* queryBox = nullptr;
    KytUiElement* scriptButton = nullptr;
    KytUiElement* logCheck = nullptr;
    KytUiElement* logPathBox = nullptr;
    KytUiElement* logButton = nullptr;
    KytUiElement* executeButton = nullptr;
    KytUiElement* cancelButton = nullptr;
};
using KytExecWindowHook = void (*)(void* user, const KytExecWindowView* view);
void KytExecWindow_SetTestHook(KytExecWindowHook hook, void* user);
