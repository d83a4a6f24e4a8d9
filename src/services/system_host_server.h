// The system host: it listens on the control channel and the graphics channel of this session (over "inproc" for
// a sharer in this process, "ipc" otherwise), turns every request and notification into a call of the desktop
// platform object (KytSystem) and the platform's cursor, pointer, surface-layout and display reports into
// notifications. The platform's damage reports set the damage notice, a named event beside the graphics channel
// (see KytSystemHost_DamageEventName) that the sharer's send loop waits on. It captures, encodes and injects nothing
// itself. The application reaches it through the three platform entries "KytSystemHostServerNew",
// "KytSystemHostServerListen" and "KytSystemHostServerFree".
#pragma once

#include "services/system_interface.h"
#include "utils/platform.h"

struct KytSystemHostServer;

// "KytSystemHostServerNew": a server over a new platform object (KytPlatform_SystemNew of the process-wide table,
// initialised once here), both channels absent; NULL when there is no platform object.
KytSystemHostServer* KytSystemHostServer_New(bool inProcess);
// A server over a platform object that stays the caller's (it must outlive the server).
KytSystemHostServer* KytSystemHostServer_NewWithSystem(KytSystem* system, bool inProcess);
// "KytSystemHostServerListen": opens the damage notice, registers the platform's five report callbacks and listens
// on "drex_control_system_<session id>" (sends that do not wait for a sharer), then on
// "drex_control_system_gfx_<session id>"; 1 when both listen, else -1 (a control channel that listens stays).
int KytSystemHostServer_Listen(KytSystemHostServer* server);
// "KytSystemHostServerFree": stops both channels, detaches the callbacks, waits for reports still being sent,
// frees the channels and the damage notice and, when the server owns it, the platform object. NULL ignored.
void KytSystemHostServer_Free(KytSystemHostServer* server);
// Registers the three entries in the table (NULL: the process-wide one); false when one was refused.
bool KytSystemHostServer_RegisterPlatformEntries(KytPlatformTable* table);
