// The sharer's end of the system host: it dials the control channel and then the graphics channel (over "inproc"
// when the system host runs in this process, "ipc" otherwise), asks for surfaces, system information and graphics
// updates, passes on codec settings, surface selection and the viewer's input, and hands the system host's cursor,
// pointer, surface-layout and display reports to its owner through the owner's sink. Beside the channels it opens the
// system host's damage notice, a named event the system host sets when the desktop changed.
#pragma once

#include "core/mouse.h"
#include "rtc/nng_socket.h"
#include "services/system_interface.h"
#include "utils/event.h"

#include <cstdint>

struct KytSharer;
struct KytSystemHostClient;

// The owner's notification functions, each called on the worker thread of the channel that carried the report
// (the two channels' handlers may run at the same time). Any may be NULL: the report is then dropped. A cursor's
// blocks point into the received message and are valid during the call only.
struct KytSystemHostClientSink {
    int (*OnMouseState)(KytSharer* owner, uint8_t state);
    int (*OnMousePosition)(KytSharer* owner, uint8_t flags, int16_t x, int16_t y);
    int (*OnMouseCursor)(KytSharer* owner, const KytMouseCursorDef* cursor);
    int (*OnSurfaceChange)(KytSharer* owner, const SurfaceChangeMessage* message);
    int (*ReadyForSurfaceUpdate)(KytSharer* owner); // on a DisplayChange
};

// Results: 1 success and -1 failure for integers, true and false for booleans. An operation called while its
// channel is not connected logs "<operation> called on disconnected channel" and fails (a notification is lost).

// A new client with both channels absent; NULL when memory runs out.
KytSystemHostClient* KytSystemHostClient_New(KytSharer* owner, bool inProcess);
// Sets the functions that receive the reports; call it before connecting. NULL clears them.
void KytSystemHostClient_SetSink(KytSystemHostClient* client, const KytSystemHostClientSink* sink);
// Dials "drex_control_system_<session id>", then "drex_control_system_gfx_<session id>"; 1 when both connected.
int KytSystemHostClient_Connect(KytSystemHostClient* client);
// As Connect with "_<owner>" in place of the session id; -1 without dialling for a name that is not UTF-8.
int KytSystemHostClient_ConnectForOwner(KytSystemHostClient* client, const char* owner);
// Stops and frees the control channel, then the graphics channel; no report reaches the owner after it. NULL
// ignored.
void KytSystemHostClient_Free(KytSystemHostClient* client);
// True while both channels are connected to the system host (a sharer can tell a host that went away).
bool KytSystemHostClient_IsConnected(KytSystemHostClient* client);
// The number of descriptors copied (1 to capacity), or -1 with nothing copied.
int KytSystemHostClient_EnumSurfaces(KytSystemHostClient* client, SurfaceDescriptor* surfaces, uint16_t capacity);
// True with the block filled by the system host; false with it untouched.
bool KytSystemHostClient_GetSystemInfo(KytSystemHostClient* client, KytSystemInfo* info);
void KytSystemHostClient_MouseEvent(KytSystemHostClient* client, uint8_t flags, uint16_t x, uint16_t y);
void KytSystemHostClient_ScrollEvent(KytSystemHostClient* client, uint8_t flags, int16_t horizontal, int16_t vertical);
void KytSystemHostClient_KeyboardEvent(KytSystemHostClient* client, uint8_t flags, uint16_t keyCode);
// data: 4 bytes of which flags / 64 + 1 hold one UTF-8 character.
void KytSystemHostClient_UnicodeEvent(KytSystemHostClient* client, uint8_t flags, const uint8_t* data);
void KytSystemHostClient_ToggleEvent(KytSystemHostClient* client, uint8_t flags, uint16_t states);
void KytSystemHostClient_ActionEvent(KytSystemHostClient* client, uint8_t flags, uint16_t action);
void KytSystemHostClient_SetSurfaceId(KytSystemHostClient* client, uint16_t id);
void KytSystemHostClient_SetCaptureSurfaceId(KytSystemHostClient* client, uint16_t id);
// 1 with the reply message in *reply (the caller frees it with KytNngMessage_Free after writing its bytes from
// offset 8 to the session transport), or -1.
int KytSystemHostClient_GetGraphicsUpdate(KytSystemHostClient* client, KytNngMessage** reply);
bool KytSystemHostClient_IsCodecSupported(KytSystemHostClient* client, uint16_t codecId);
void KytSystemHostClient_SetCodecQualityMode(KytSystemHostClient* client, uint32_t mode);
bool KytSystemHostClient_SetCodecDef(KytSystemHostClient* client, const KytCodecDef* def);
// Height first; the message carries the width first.
bool KytSystemHostClient_SetSurfaceDimensions(KytSystemHostClient* client, uint32_t height, uint32_t width);
void KytSystemHostClient_SetCodecId(KytSystemHostClient* client, uint16_t codecId);
void KytSystemHostClient_SetPerformanceFlags(KytSystemHostClient* client, uint32_t flags);
// The surface id (0 to 65535), or -1.
int KytSystemHostClient_GetCaptureSurfaceId(KytSystemHostClient* client);
void KytSystemHostClient_ReadyForSurfaceUpdate(KytSystemHostClient* client);
// The damage notice for waits in this process (owned by the client; valid until Free), NULL when there is none (no
// client, not connected, or it could not be opened). The system host sets it when the desktop changed; the sharer
// resets it with ResetDamage before it captures, so that a change during or after the capture notifies again. A
// system host in another process reaches this process only through the event's file, which no wait here watches:
// the sharer then keeps to its frame schedule.
kyt_event KytSystemHostClient_GetDamageEvent(KytSystemHostClient* client);
void KytSystemHostClient_ResetDamage(KytSystemHostClient* client);
