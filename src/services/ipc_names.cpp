/*
 * Builds names for local IPC objects from a fixed table of base names and a suffix, either the
 * effective user id or an owner text. Both variants meet in one helper that returns a heap handle.
 * The caller reads its text and then frees it.
 */
#include "services/ipc_names.h"

#include "services/ipc_channel.h"

#include <unistd.h>

#include <new>
#include <string>

namespace {

// Indexed by the IpcObject value, so the order must match that enum.
const char* const BASE_NAMES[KYT_IPC_OBJECT_COUNT] = {
    "drex_control_channels",    "drex_channel_local",        "drex_channel_clipboard", "drex_channel_file_transfer",
    "drex_channel_exec",        "drex_channel_chat",         "drex_control_system",    "drex_control_system_gfx",
    "drex_session_control",     "drex_channel_host_control", "Global\\DrexSessionUp",  "Global\\DrexHostUp",
    "Global\\DrexUserActivity", "Global\\DrexSessionStart",
};

} // namespace

struct KytIpcName {
    std::string text;
};

namespace {

KytIpcName* MakeName(uint32_t kind, const std::string& suffix)
{
    auto* name = new (std::nothrow) KytIpcName;
    if (!name)
        return nullptr;
    try {
        // Kind 5 for user 1000 gives drex_channel_chat_1000; a failed string allocation throws
        // here and becomes NULL below.
        name->text = std::string(KytIpc_GetObjectBaseName(kind)) + "_" + suffix;
    } catch (...) {
        delete name;
        return nullptr;
    }
    return name;
}

} // namespace

const char* KytIpc_GetObjectBaseName(uint32_t kind)
{
    return BASE_NAMES[kind < KYT_IPC_OBJECT_COUNT ? kind : 0];
}

uint32_t KytIpc_GetSessionId()
{
    return static_cast<uint32_t>(geteuid());
}

KytIpcName* KytIpc_GetObjectName(uint32_t kind)
{
    return MakeName(kind, std::to_string(KytIpc_GetSessionId()));
}

KytIpcName* KytIpc_GetObjectNameForOwner(uint32_t kind, const char* owner)
{
    if (!owner || !nng_channel::is_valid_utf8(owner, std::char_traits<char>::length(owner)))
        return nullptr;
    return MakeName(kind, owner);
}

const char* KytIpc_GetObjectNameString(const KytIpcName* name)
{
    return name ? name->text.c_str() : nullptr;
}

void KytIpc_FreeObjectName(KytIpcName* name)
{
    delete name;
}
