// The remote-execution history of one viewer session: a hidden window the session window makes with the session,
// which shows itself when an execution starts. Each execution started through the session's exec channel gets an
// entry row (the task's icon, its label, its status, a spinner while it runs, a details button and a cancel or
// remove button); the details window shows the command, the output file, the exit code and the last 4096 bytes of
// the output. Menus start new executions by task type through the exec form (exec_window.h); the same builder
// fills the session window's Exec menu.
//
// Threads: the exec companion reports an execution's events on the channel's thread (its creation on the thread
// that starts it); the window only copies what it needs there and posts it to itself, and everything else runs on
// the UI thread. An execution started with a window handle as its user data (the system report's) is posted to
// that window instead (the same messages, wParam the execution id) and never listed here.
//
// Lifetime: the session window owns the record and frees it (KytExecSessionsWindow_Free) after its own window; the
// exec sessions window is an owned window of it and goes with it; closing it only hides it. When the session goes
// first, KytExecSessionsWindow_Detach makes the record forget it: the rows stay, new executions cannot start.
#pragma once

#include "app/exec_link.h"
#include "platform/ui/win_types.h"

#include <cstddef>
#include <cstdint>
#include <string>

struct KytAccessControl;
struct KytExecSessionsWindow;
struct KytSharee;

// Private messages: to the exec sessions window from its rows (wParam the execution id, lParam the button's
// control id) and, from the companion's handlers, to the window the execution belongs to (wParam the execution id
// in its low 16 bits).
constexpr kyt::win::UINT KYT_EXEC_MSG_CANCEL_ENTRY = kyt::win::WM_USER + 9011;
constexpr kyt::win::UINT KYT_EXEC_MSG_SHOW_DETAILS = kyt::win::WM_USER + 9012;
constexpr kyt::win::UINT KYT_EXEC_MSG_REMOVE_ENTRY = kyt::win::WM_USER + 9013;
constexpr kyt::win::UINT KYT_EXEC_MSG_SESSION_CREATED = kyt::win::WM_APP + 9001;   // lParam the KytExecSession
constexpr kyt::win::UINT KYT_EXEC_MSG_SESSION_RESULT = kyt::win::WM_APP + 9002;    // lParam the status (int32)
constexpr kyt::win::UINT KYT_EXEC_MSG_SESSION_OUTPUT = kyt::win::WM_APP + 9003;    // lParam a KytExecOutputRecord
constexpr kyt::win::UINT KYT_EXEC_MSG_SESSION_ABORTED = kyt::win::WM_APP + 9004;   // lParam the status
constexpr kyt::win::UINT KYT_EXEC_MSG_SESSION_CANCELLED = kyt::win::WM_APP + 9005; // lParam the status
constexpr kyt::win::UINT KYT_EXEC_MSG_SESSION_EXIT = kyt::win::WM_APP + 9006;      // lParam the exit status

// What the session output message carries: a copy of one output chunk. The receiver frees it with
// KytExecOutputRecord_Free.
struct KytExecOutputRecord {
    uint8_t* data = nullptr;
    uint32_t size = 0;
    bool last = false;
};
void KytExecOutputRecord_Free(KytExecOutputRecord* record);

// Commands of the window's menus (WM_COMMAND: lParam the command, wParam the execution id, all bits set for none).
constexpr uint32_t KYT_EXEC_CMD_CLEAR_HISTORY = 1201;
constexpr uint32_t KYT_EXEC_CMD_REMOVE = 1202;
constexpr uint32_t KYT_EXEC_CMD_CANCEL = 1203;
constexpr uint32_t KYT_EXEC_CMD_DETAILS = 1204;
constexpr uint32_t KYT_EXEC_CMD_NEW = 1205; // the New submenu; 1205 + type starts one of that type

// Entry states.
constexpr uint32_t KYT_EXEC_ENTRY_CREATED = 1;
constexpr uint32_t KYT_EXEC_ENTRY_ACTIVE = 2;
constexpr uint32_t KYT_EXEC_ENTRY_CANCELLED = 4;
constexpr uint32_t KYT_EXEC_ENTRY_COMPLETE = 5;
constexpr uint32_t KYT_EXEC_ENTRY_ABORTED = 6;
constexpr uint32_t KYT_EXEC_ENTRY_FAILED = 8;
constexpr uint32_t KYT_EXEC_ENTRY_CANCELLING = 9;

// The bytes of output an entry keeps: the last ones.
constexpr size_t KYT_EXEC_ENTRY_TAIL = 4096;

// The window for the session (its sharee and access control, either may be null) reaching the exec companion
// through the link, owned by the owner window; hidden. Null when it cannot be made.
KytExecSessionsWindow* KytExecSessionsWindow_New(kyt::win::HWND owner, const KytExecLink& link, KytSharee* sharee,
                                                 KytAccessControl* accessControl);
// Ends an open form or details window, destroys the window when it is still there and frees the record and its
// rows (null ignored).
void KytExecSessionsWindow_Free(KytExecSessionsWindow* window);
// The session went: the record no longer reaches it (the rows stay; nothing new can start).
void KytExecSessionsWindow_Detach(KytExecSessionsWindow* window);
// Shows the window when hidden, then brings it to the front.
void KytExecSessionsWindow_Show(KytExecSessionsWindow* window);
// When no exec form is open: runs the form for the task type modally with the owner and returns its result (1 an
// execution was started, 0 cancelled, -1 the form could not be made or went another way). -1 with a form open.
int KytExecSessionsWindow_RunExecForm(KytExecSessionsWindow* window, kyt::win::HWND owner, uint32_t type);
// Inserts the eight task-type items (ids base + type, in menu order) into the menu after the position, by
// position, and returns the position of the last one (-1 on failure). An item is enabled exactly when the peer
// offers the type, no exec form is open, exec is allowed on the session and its exec channel is open.
int KytExecSessionsWindow_AppendNewItems(KytExecSessionsWindow* window, int position, uint32_t base,
                                         kyt::win::HMENU menu);
// The styles the peer offers (0 without a channel); the system report's menu item asks for bit 128.
uint32_t KytExecSessionsWindow_GetServerCapset(KytExecSessionsWindow* window);
// The link another window starts its executions through (the system report window, with its window handle as the
// execution's user data), so that their events reach it: valid while the record lives.
KytExecLink KytExecSessionsWindow_GetLink(KytExecSessionsWindow* window);
kyt::win::HWND KytExecSessionsWindow_GetHandle(const KytExecSessionsWindow* window);
bool KytExecSessionsWindow_IsFormOpen(const KytExecSessionsWindow* window);

// The texts of a task type and an entry state; empty for other values.
const char* KytExecSessionsWindow_GetTypeName(uint32_t type);
const char* KytExecSessionsWindow_GetStatusText(uint32_t state);

// ---- What tests see ----

// A copy of one row, in list order (oldest first).
struct KytExecSessionEntryView {
    uint16_t id = 0;
    uint32_t style = 0;
    uint32_t state = 0;
    std::string label;
    std::string command;
    std::string output; // the kept tail
    bool exited = false;
    uint32_t exitStatus = 0;
    bool spinning = false;
    std::string statusText;
    kyt::win::HWND row = nullptr;
    kyt::win::HWND detailsButton = nullptr;
    kyt::win::HWND actionButton = nullptr;
    bool actionEnabled = false;
};
size_t KytExecSessionsWindow_GetEntryCount(KytExecSessionsWindow* window);
bool KytExecSessionsWindow_GetEntry(KytExecSessionsWindow* window, size_t index, KytExecSessionEntryView* view);
