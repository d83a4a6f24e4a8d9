// Names of the local IPC objects: endpoints of nng channels and the few named kernel-object stand-ins. A kind's
// name is its base name, "_" and the session id (the user id on this platform) or an owner text.
#pragma once

#include <cstdint>

enum class IpcObject : uint32_t {
    ControlChannels = 0,     // control channel of the channel manager
    ChannelLocal = 1,        // channel pipe of "KytLocal"
    ChannelClipboard = 2,    // channel pipe of "KytClipboard"
    ChannelFileTransfer = 3, // channel pipe of "KytFileTransfer"
    ChannelExec = 4,         // channel pipe of "KytExec"
    ChannelChat = 5,         // channel pipe of "KytChat"
    ControlSystem = 6,       // control channel of the system host
    ControlSystemGfx = 7,    // graphics channel of the system host
    SessionControl = 8,      // session control endpoint (used outside this program)
    ChannelHostControl = 9,  // channel-host control channel; the application dials it
    SessionUp = 10,          // global object (used outside this program)
    HostUp = 11,             // global object (used outside this program)
    UserActivity = 12,       // manual-reset event: clear while a viewer session window is open
    SessionStart = 13,       // global object (used outside this program)
};

constexpr uint32_t KYT_IPC_OBJECT_COUNT = 14;

// Endpoints with a fixed name and no suffix.
constexpr const char* KYT_IPC_SERVICE_CONTROL = "drex_service_control";     // ipc
constexpr const char* KYT_IPC_SERVICE_BROADCAST = "drex_service_broadcast"; // ipc
constexpr const char* KYT_IPC_CLIENT_CONTROL = "drex_client_control";       // inproc

// The base name of a kind; any kind outside 1 to 13 names kind 0.
const char* KytIpc_GetObjectBaseName(uint32_t kind);
// The session id that scopes names: the effective user id of the calling process, read at each call.
uint32_t KytIpc_GetSessionId();

struct KytIpcName;

// A new handle holding "<base name>_<session id>"; NULL when memory runs out.
KytIpcName* KytIpc_GetObjectName(uint32_t kind);
// A new handle holding "<base name>_<owner>"; NULL when owner is NULL or not valid UTF-8.
KytIpcName* KytIpc_GetObjectNameForOwner(uint32_t kind, const char* owner);
// The name's text, valid until the handle is released.
const char* KytIpc_GetObjectNameString(const KytIpcName* name);
void KytIpc_FreeObjectName(KytIpcName* name); // NULL ignored
