// Three small objects around a session. KytSharing: whether the viewer may see the shared desktop (allowed, from
// access control) and whether sharing is paused, with the sharer's suspend and resume notices (KYT_SHARING_MSG).
// KytSharerInfo and KytChannelInfo: whether a session is shared and paused and each channel's state, either asked of
// a live sharer and its channel manager in this process (mode 0) or kept as an internal copy that the service
// control updates (mode 1).
#pragma once

#include <cstdint>

#include "utils/callback.h"
#include "utils/stream.h"

struct KytShared;
struct KytSharer;
struct KytChannelManager;
struct KytSharing;
struct KytSharerInfo;
struct KytChannelInfo;

constexpr int32_t KYT_INFO_MODE_LIVE = 0;
constexpr int32_t KYT_INFO_MODE_INTERNAL = 1;

// ---- Sharing state ----

// Callbacks, the registered context first: "OnSuspend" (object, reason text or null), "OnResume" (object),
// "Write" (object, bytes, length).
using KytSharingSuspendFn = void (*)(void* context, KytSharing* sharing, const char* reason);
using KytSharingResumeFn = void (*)(void* context, KytSharing* sharing);
using KytSharingWriteFn = int (*)(void* context, KytSharing* sharing, const uint8_t* message, uint32_t length);

// Side 1 sharer, 0 viewer; not allowed, not paused. Null when memory runs out.
KytSharing* KytSharing_New(uint8_t side);
void KytSharing_Free(KytSharing* sharing);
bool KytSharing_RegisterCallback(KytSharing* sharing, const char* name, KytCallbackFunction function, void* context);
void KytSharing_SetShared(KytSharing* sharing, KytShared* shared);
void KytSharing_SetAllowed(KytSharing* sharing, bool allowed);
bool KytSharing_IsAllowed(KytSharing* sharing);
bool KytSharing_IsPaused(KytSharing* sharing);
bool KytSharing_ShouldUpdate(KytSharing* sharing); // allowed and not paused
// Sharer only (-1 on the viewer): sends the notice (a reason of at most 255 characters, none for length 0), then
// pauses or resumes: 1, or 0 when it already was so (no callback then).
int KytSharing_Suspend(KytSharing* sharing, const char* reason);
int KytSharing_Resume(KytSharing* sharing);
// Viewer only: applies a suspend or resume notice; 1 in every case.
int KytSharing_RecvMsg(KytSharing* sharing, KytStream* s);

// ---- Sharer info ----

KytSharerInfo* KytSharerInfo_New();         // mode 0, no sharer yet
KytSharerInfo* KytSharerInfo_NewInternal(); // mode 1, both flags clear
void KytSharerInfo_Free(KytSharerInfo* info);
void KytSharerInfo_SetSharer(KytSharerInfo* info, KytSharer* sharer); // mode 0
bool KytSharerInfo_IsSharing(KytSharerInfo* info);
bool KytSharerInfo_IsSharingPaused(KytSharerInfo* info);
// Mode 1: stores the flag, TRUE when it changed. Mode 0: an ERROR record and FALSE.
bool KytSharerInfo_SetSharing(KytSharerInfo* info, bool sharing);
bool KytSharerInfo_SetSharingPaused(KytSharerInfo* info, bool paused);

// ---- Channel info ----

KytChannelInfo* KytChannelInfo_New(KytChannelManager* manager); // mode 0 (the manager may come later: null)
KytChannelInfo* KytChannelInfo_NewInternal();                   // mode 1, an empty table
void KytChannelInfo_Free(KytChannelInfo* info);
// Mode 0: the manager's state of the channel; mode 1: the stored one; 7 (invalid channel) when unknown.
int32_t KytChannelInfo_GetChannelState(KytChannelInfo* info, const char* name);
// Mode 1: stores or replaces the state, TRUE. Mode 0: an ERROR record and FALSE.
bool KytChannelInfo_SetChannelState(KytChannelInfo* info, const char* name, int32_t state);
