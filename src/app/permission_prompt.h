// The sharer's permission prompts, asked from the server's threads for viewers without a password. One prompt at
// a time: a request while one is open or queued is refused at once. A prompt closes, and its request is refused,
// when its deadline (the end of the connection's pending time) passes, when the viewer goes, or when the
// application closes; after that every request is refused.
#pragma once

#include "platform/ui/win_types.h"

#include <cstdint>
#include <functional>

struct KytPermissionPrompts;

enum KytPermissionAnswer : int {
    KYT_PERMISSION_ACCEPTED = 1,
    KYT_PERMISSION_REFUSED = 0, // the user denied it or closed the window
    KYT_PERMISSION_BUSY = -1,   // another prompt is open
    KYT_PERMISSION_TIMED_OUT = -2,
    KYT_PERMISSION_PEER_GONE = -3,
    KYT_PERMISSION_CLOSED = -4, // the application is closing
};

KytPermissionPrompts* KytPermissionPrompts_New();
// No thread may be inside Ask any more.
void KytPermissionPrompts_Free(KytPermissionPrompts* prompts);
// A server thread: runs show() on the UI thread (it shows the window modally; 1 is the user's consent) and waits
// for its answer, checking the deadline (KytTime_Get() scale) and stillWanted() (false once the viewer is gone)
// every 100 ms meanwhile.
KytPermissionAnswer KytPermissionPrompts_Ask(KytPermissionPrompts* prompts, const std::function<int()>& show,
                                             uint64_t deadline, const std::function<bool()>& stillWanted);
// UI thread: whether a prompt window is up now.
bool KytPermissionPrompts_IsShowing(const KytPermissionPrompts* prompts);
// UI thread: the open prompt ends (its loop returns once control is back in it), a queued one is refused, and so
// is every later request.
void KytPermissionPrompts_CloseAll(KytPermissionPrompts* prompts);
// The text a peer sent, fit to be shown: control characters become '?', and the bidirectional controls that could
// reorder the window's own texts become U+FFFD (both keep the byte length).
void KytPermissionPrompts_Sanitize(char* text);
