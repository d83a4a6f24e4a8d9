// The channels' narrow way to the session's access control. The session core owns KytAccessControl and installs
// its operations here once (KytAccessControl_IsEnabled, KytAccessControl_CanEnable and KytAccessControl_SendResponse);
// until then every item reads as disabled and a response is refused with a warning.
#pragma once

#include <cstdint>

struct KytAccessControl; // the session's access-control object, opaque to the channels

constexpr uint16_t KYT_ACCESS_CONTROL_CLIPBOARD = 3;
constexpr uint16_t KYT_ACCESS_CONTROL_FILE_TRANSFER = 4;
constexpr uint16_t KYT_ACCESS_CONTROL_EXEC = 5;
constexpr uint16_t KYT_ACCESS_CONTROL_CHAT = 6;

struct KytChannelAccessHooks {
    bool (*isEnabled)(KytAccessControl* accessControl, uint16_t item);
    bool (*canEnable)(KytAccessControl* accessControl, uint16_t item);
    // The local user's answer to an access request: the item (kind) and the answer (reason).
    int (*sendResponse)(KytAccessControl* accessControl, uint16_t kind, uint16_t reason);
};

// Copies the hooks process-wide; null removes them.
void KytChannel_SetAccessHooks(const KytChannelAccessHooks* hooks);
bool KytChannelAccess_IsEnabled(KytAccessControl* accessControl, uint16_t item);
bool KytChannelAccess_CanEnable(KytAccessControl* accessControl, uint16_t item);
// The hook's result; -1 without an access-control object or without hooks.
int KytChannelAccess_SendResponse(KytAccessControl* accessControl, uint16_t kind, uint16_t reason);
