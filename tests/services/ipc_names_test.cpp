// IPC object names: the kinds' base names, the session-scoped and owner-scoped forms and the fixed names.
#include "services/ipc_names.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

namespace {

// Takes ownership of the name: the text is copied into a std::string before the handle is freed,
// since the pointer is not to be used after that. A null handle, which is how a refused owner
// shows up, reads as "(null)" so that the tables can expect it like a text.
std::string Take(KytIpcName* name)
{
    std::string text = name ? KytIpc_GetObjectNameString(name) : "(null)";
    KytIpc_FreeObjectName(name);
    return text;
}

TEST(IpcNames, KindsAndSessionScopedNames)
{
    // The session id is the user id here; as root (the CI) the names read as in session 0.
    const std::string session = std::to_string(geteuid());
    ASSERT_EQ(KytIpc_GetSessionId(), static_cast<uint32_t>(geteuid()));
    const struct {
        uint32_t kind;
        const char* base;
    } cases[] = {
        {0, "drex_control_channels"},     {1, "drex_channel_local"},
        {2, "drex_channel_clipboard"},    {3, "drex_channel_file_transfer"},
        {4, "drex_channel_exec"},         {5, "drex_channel_chat"},
        {6, "drex_control_system"},       {7, "drex_control_system_gfx"},
        {8, "drex_session_control"},      {9, "drex_channel_host_control"},
        {10, "Global\\DrexSessionUp"},    {11, "Global\\DrexHostUp"},
        {12, "Global\\DrexUserActivity"}, {13, "Global\\DrexSessionStart"},
        {14, "drex_control_channels"}, // out of range: kind 0
        {42, "drex_control_channels"},    {0xFFFFFFFF, "drex_control_channels"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        EXPECT_STREQ(KytIpc_GetObjectBaseName(c.kind), c.base);
        EXPECT_EQ(Take(KytIpc_GetObjectName(c.kind)), std::string(c.base) + "_" + session);
    }
    // The table above uses bare numbers, so these two lines tie the enum values to them; code that
    // casts an IpcObject to a kind depends on the match.
    EXPECT_EQ(static_cast<uint32_t>(IpcObject::UserActivity), 12u);
    EXPECT_EQ(static_cast<uint32_t>(IpcObject::ChannelHostControl), 9u);
    if (geteuid() == 0) {
        EXPECT_EQ(Take(KytIpc_GetObjectName(9)), "drex_channel_host_control_0");
    }
}

TEST(IpcNames, OwnerScopedNamesAndFixedNames)
{
    // An empty owner still gives a name, ending in the underscore, while a null owner or one that
    // is not well-formed UTF-8 gives none. An unknown kind falls back to kind 0 here too, so 42
    // with "x" becomes drex_control_channels_x.
    const struct {
        uint32_t kind;
        const char* owner;
        const char* expected;
    } cases[] = {
        {2, "abc", "drex_channel_clipboard_abc"},
        {7, "3", "drex_control_system_gfx_3"},
        {42, "x", "drex_control_channels_x"},
        {5, "\xc3\xa9t\xc3\xa9", "drex_channel_chat_\xc3\xa9t\xc3\xa9"},
        {5, "", "drex_channel_chat_"},
        {5, "\xff", "(null)"},         // not UTF-8: no name
        {5, "\xc3", "(null)"},         // a cut character
        {5, "\xed\xa0\x80", "(null)"}, // a surrogate
        {5, nullptr, "(null)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(Take(KytIpc_GetObjectNameForOwner(c.kind, c.owner)), c.expected);
    }
    EXPECT_STREQ(KYT_IPC_SERVICE_CONTROL, "drex_service_control");
    EXPECT_STREQ(KYT_IPC_SERVICE_BROADCAST, "drex_service_broadcast");
    EXPECT_STREQ(KYT_IPC_CLIENT_CONTROL, "drex_client_control");
    EXPECT_EQ(KytIpc_GetObjectNameString(nullptr), nullptr);
    KytIpc_FreeObjectName(nullptr);
}

} // namespace
