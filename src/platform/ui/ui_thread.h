// The UI thread of the window-system seam and how other threads reach it.
//
// Only the UI thread touches Qt. Other threads post messages, send them (a
// blocking marshal) or run closures there:
//  - RunOnUiThread runs a closure that may show a dialog; it runs only from the
//    UI thread's message loops, never from a wait.
//  - CallOnUiThread runs a short closure that shows nothing; UI-thread waits
//    (UiWaitUntil) run these too, so a worker the UI joins can still finish.
// Deadlock rules: a thread that the UI may join blocks only inside a scope;
// before joining it, the UI cancels the scope. Queued requests of a cancelled
// scope answer -1 without running; dialogs running for it end with -1; so do
// requests whose owner window is destroyed first.
#pragma once

#include "platform/ui/win_types.h"

#include <cstdint>
#include <functional>

namespace kyt::win {

// Makes the calling thread the UI thread: builds the QApplication when none
// exists (Qt's own DPI scaling switched off first, Fusion style), else adopts
// the existing one, which must live on this thread. 1, or -1 when another
// thread owns the QApplication. Repeated calls answer 1.
int Initialize(int* argc, char** argv);
// The toolkit's answer to a lost X connection is exit() on the UI thread while the other threads still run (and
// alongside Xlib's own exit on theirs); after this call it writes one line to standard error and ends the process
// at once with exit code 1 instead. The application calls it at start; idempotent, any thread.
void EndOnDisplayLoss();
// Destroys every window still alive and the QApplication when Initialize
// built it. UI thread only.
void Shutdown();
// Any thread.
bool IsUiThread();

// A scope groups the blocking requests of one worker.
struct UiScope;
UiScope* UiScope_New();
// UI thread: queued requests answer -1 unrun, running dialogs of the scope end
// with -1, and every later request answers -1 at once. Idempotent.
void UiScope_Cancel(UiScope* scope);
bool UiScope_IsCancelled(const UiScope* scope);
// Frees a scope no thread uses any more.
void UiScope_Free(UiScope* scope);

// Runs fn on the UI thread and answers its result; the calling thread waits
// (a UI-thread caller runs fn directly). -1 without running fn when the scope
// is cancelled or the owner window (may be null) is gone by the time fn would
// run; -1 also when the scope is cancelled while fn runs.
int RunOnUiThread(UiScope* scope, HWND owner, std::function<int()> fn);
// Runs a closure that shows nothing on the UI thread and waits for it (direct
// on the UI thread); false when the UI thread has shut down.
bool CallOnUiThread(std::function<void()> fn);
// Any thread: queues fn for the UI thread without waiting; false after
// shutdown.
bool PostToUiThread(std::function<void()> fn);

// UI thread: waits until done() answers true or timeoutMs passes
// (UINT32_MAX = no limit), running marshalled closures and sent messages
// meanwhile; true when done. Waits over 2 s are logged with the number of
// queued marshalled calls.
bool UiWaitUntil(const std::function<bool()>& done, uint32_t timeoutMs);
// The watchdog threshold in ms (2000 by default); tests may lower it.
void SetUiWaitWatchdogMs(uint32_t ms);

} // namespace kyt::win
