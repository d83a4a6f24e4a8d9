// A manual-reset event with a name, seen by every process of the user: the user-activity event that the main
// window keeps (set while no viewer session window is open). Inside the process it is an event that waits can
// take; across processes its state is one byte ('1' set, '0' clear) in a 0600 file named after it in the user's
// private runtime folder.
#pragma once

#include "utils/event.h"

struct KytNamedEvent;

// Opens the named event, creating it in the given state when no process has it yet (an existing event keeps its
// state). NULL for an empty name, one holding "/" or naming "." or "..", or when the file cannot be made or is not
// the user's own regular file.
KytNamedEvent* KytNamedEvent_Create(const char* name, bool initialState);
// Opens an event that exists already; NULL otherwise.
KytNamedEvent* KytNamedEvent_Open(const char* name);
bool KytNamedEvent_Set(KytNamedEvent* event);
bool KytNamedEvent_Reset(KytNamedEvent* event);
// The state as every process sees it (the file's byte); the in-process event follows it.
bool KytNamedEvent_IsSet(KytNamedEvent* event);
// The event for waits inside this process; owned by the named event.
kyt_event KytNamedEvent_GetEvent(KytNamedEvent* event);
// Closes the handle; the last handle of the process that created the event removes its file. NULL ignored.
void KytNamedEvent_Free(KytNamedEvent* event);
