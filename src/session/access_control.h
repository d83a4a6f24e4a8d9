// Access control: which of six features the viewer of one session may use. The sharer offers, per feature, flags
// from its settings (allowed, allowed after the local user confirms, disabled); the list reaches the viewer in the
// "KytAccess" capset and both ends apply it at capabilities time. During the session the viewer may request a
// feature that needs confirmation, the sharer answers, and the sharer may also switch one on with a notification.
// Messages: KYT_ACCESS_MSG (core/proto_display.h). One object per session end, held by the shared core.
#pragma once

#include <cstdint>

#include "channel/access.h"
#include "core/capabilities.h"
#include "utils/callback.h"
#include "utils/stream.h"

struct KytShared;
struct KytSettings;

// Kinds (Clipboard, FileTransfer, Exec and Chat come with channel/access.h, which the channels use).
constexpr uint16_t KYT_ACCESS_CONTROL_VIEWING = 1;
constexpr uint16_t KYT_ACCESS_CONTROL_INTERACT = 2;

// Flags of a list entry and values of the AccessControl.* settings.
constexpr uint8_t KYT_ACCESS_CONTROL_FLAG_ENABLED = 0x01;
constexpr uint8_t KYT_ACCESS_CONTROL_FLAG_REQUESTABLE = 0x02; // off, may be switched on after confirmation
constexpr uint8_t KYT_ACCESS_CONTROL_FLAG_DISABLED = 0x04;    // off, not requestable

constexpr uint16_t KYT_ACCESS_CONTROL_DEFAULT_TIMEOUT = 30; // seconds, for a request time-out of 0

struct KytAccessControl;

// Callbacks, the registered context first:
// "OnEnable" (object, kind), "OnRequest" (object, kind, time-out in seconds), "OnFailure" (object, kind, reason),
// "Write" (object, bytes, length: the framed message; its result is the send's), "OnStateChange" (object, kind,
// flags).
using KytAccessControlEnableFn = void (*)(void* context, KytAccessControl* ac, uint16_t kind);
using KytAccessControlRequestFn = void (*)(void* context, KytAccessControl* ac, uint16_t kind, uint16_t timeout);
using KytAccessControlFailureFn = void (*)(void* context, KytAccessControl* ac, uint16_t kind, uint16_t reason);
using KytAccessControlWriteFn = int (*)(void* context, KytAccessControl* ac, const uint8_t* message, uint32_t length);
using KytAccessControlStateFn = void (*)(void* context, KytAccessControl* ac, uint16_t kind, uint8_t flags);

// Side 1 sharer, 0 viewer; an empty list. Null when memory runs out.
KytAccessControl* KytAccessControl_New(uint8_t side);
void KytAccessControl_Free(KytAccessControl* ac); // null ignored
bool KytAccessControl_RegisterCallback(KytAccessControl* ac, const char* name, KytCallbackFunction function,
                                       void* context);
void KytAccessControl_SetShared(KytAccessControl* ac, KytShared* shared);
// Copies the list, then "OnStateChange" for every entry; 1, or 0 for no list.
int KytAccessControl_SetList(KytAccessControl* ac, const KytAccessControlList* list);
// The entry of that kind inside the object (valid until the next SetList), or null.
const KytAccessControlDef* KytAccessControl_GetDef(KytAccessControl* ac, uint16_t kind);
bool KytAccessControl_IsEnabled(KytAccessControl* ac, uint16_t kind);
bool KytAccessControl_CanEnable(KytAccessControl* ac, uint16_t kind);
// Enables a requestable entry: flags become enabled, the session is told, "OnEnable" and "OnStateChange" follow;
// enabling Interact also enables a requestable Viewing. False when absent or not requestable.
bool KytAccessControl_Enable(KytAccessControl* ac, uint16_t kind);
// Viewer: a request for a requestable entry (time-out 0 sends 30); the write's result, else 0.
int KytAccessControl_SendRequest(KytAccessControl* ac, uint16_t kind, uint16_t timeoutSeconds);
// Sharer: a response, refused (flags 0x80) unless the reason is 0; reason 0 also enables the entry here. The
// write's result; -1 when it cannot be framed or there is no "Write".
int KytAccessControl_SendResponse(KytAccessControl* ac, uint16_t kind, uint16_t reason);
// Sharer: for value 1 and a requestable entry, a notification, and the entry is enabled here; the write's result,
// else 0.
int KytAccessControl_SendNotification(KytAccessControl* ac, uint16_t kind, uint16_t value);
// One ACCESS body: requests on the sharer, responses and notifications on the viewer; anything else, or a body that
// does not read, is ignored. 1.
int KytAccessControl_RecvAccessMsg(KytAccessControl* ac, KytStream* s);

// "KYT_ACCESS_CONTROL_VIEWING" ..., "KYT_ACCESS_CONTROL_UNKNOWN".
const char* KytAccessControl_GetConstName(uint16_t kind);
// The translated description ("accessControl.txtViewing" ...; the translated "unknown" for other kinds).
const char* KytAccessControl_GetDescription(uint16_t kind);
// New texts (free()): the translated request or reason text with the kind's description in place of its "%s";
// null when memory runs out.
char* KytAccessControl_GetRequestText(uint16_t kind);
char* KytAccessControl_GetReasonText(uint16_t kind, uint16_t reason);

// The entry of that kind, or null.
KytAccessControlDef* KytAccessControlList_Find(KytAccessControlList* list, uint16_t kind);
void KytAccessControlList_Copy(KytAccessControlList* destination, const KytAccessControlList* list);

// The flags a stored AccessControl.* value offers: 1, 2 and 4 as they stand, any other value 4 (disabled), as the
// options window shows it.
uint8_t KytAccessControl_FlagsFromSetting(int32_t value);
// The sharer's offer: the six kinds in order with the flags of their AccessControl.* settings; 1, -1 for null.
int KytAccessControlList_FromSettings(KytAccessControlList* list, const KytSettings* settings);
