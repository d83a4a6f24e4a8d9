// Status codes with which a session end reports why a connection could not be made, why a session ended or why a
// step failed. A code is 32 bits: bits 30 and 31 the severity (both set: the code ends the session when a peer sends
// it; bit 31 alone: failures of authentication, channels and remote execution), bits 16 to 23 the group, bits 0 to
// 15 the code within the group (0xFFFF the group's general failure). 0 is success.
#pragma once

#include <cstdint>

using KytStatus = uint32_t;

constexpr KytStatus KSTATUS_DISCONNECT_BY_REMOTE_USER = 0x00010002;
constexpr KytStatus KSTATUS_DISCONNECT_BY_LOCAL_SYSTEM = 0x00010003; // its text speaks of the local user
constexpr KytStatus KSTATUS_DISCONNECT_BY_REMOTE_SYSTEM = 0x00010004;
constexpr KytStatus KSTATUS_DISCONNECT_SYSTEM_SHUTDOWN = 0x00010005;
constexpr KytStatus KSTATUS_DISCONNECT_SYSTEM_REBOOT = 0x00010006;
constexpr KytStatus KSTATUS_DISCONNECT_LOCAL_LOGOFF = 0x00010007;
constexpr KytStatus KSTATUS_DISCONNECT_REMOTE_LOGOFF = 0x00010008;
constexpr KytStatus KSTATUS_DISCONNECT_BY_OTHER_CONNECTION = 0x00010009;
constexpr KytStatus KSTATUS_DISCONNECT_LOGON_TIMEOUT = 0x0001000A;
constexpr KytStatus KSTATUS_DISCONNECT_IDLE_TIMEOUT = 0x0001000C;
constexpr KytStatus KSTATUS_DISCONNECT_ALREADY_ACTIVE = 0x0001000D;
constexpr KytStatus KSTATUS_CONNECT_UNRESOLVED = 0x00020001;
constexpr KytStatus KSTATUS_CONNECT_UNREACHABLE = 0x00020002;
constexpr KytStatus KSTATUS_CONNECT_REFUSED = 0x00020003;
constexpr KytStatus KSTATUS_CONNECT_LOOPBACK = 0x00020004;
constexpr KytStatus KSTATUS_CONNECT_UNAUTHORIZED = 0x00020006;
constexpr KytStatus KSTATUS_CONNECT_FORBIDDEN = 0x00020007;
constexpr KytStatus KSTATUS_SECURITY_TLS_HANDSHAKE = 0x00030001;
constexpr KytStatus KSTATUS_SECURITY_TLS_CLIENT_CERT = 0x00030002;
constexpr KytStatus KSTATUS_SECURITY_TLS_SERVER_CERT = 0x00030003;
constexpr KytStatus KSTATUS_HANDSHAKE_INCOMPATIBLE = 0x00150001;
constexpr KytStatus KSTATUS_AUTH_FAILURE = 0x8017FFFF;
constexpr KytStatus KSTATUS_AUTH_TIMEOUT = 0x80170001;
constexpr KytStatus KSTATUS_AUTH_CANCELLED = 0x80170002;
constexpr KytStatus KSTATUS_AUTH_ACCOUNT_DISABLED = 0x80170003;
constexpr KytStatus KSTATUS_AUTH_ACCOUNT_EXPIRED = 0x80170004;
constexpr KytStatus KSTATUS_AUTH_ACCOUNT_RESTRICTION = 0x80170005;
constexpr KytStatus KSTATUS_AUTH_INVALID_LOGON_HOURS = 0x80170006;
constexpr KytStatus KSTATUS_AUTH_INVALID_WORKSTATION = 0x80170007;
constexpr KytStatus KSTATUS_AUTH_PASSWORD_EXPIRED = 0x80170008;
constexpr KytStatus KSTATUS_AUTH_PASSWORD_MUST_CHANGE = 0x80170009;
constexpr KytStatus KSTATUS_CHANNEL_SUBSYSTEM_FAILURE = 0x801AFFFF;
constexpr KytStatus KSTATUS_CLIPBOARD_FAILURE = 0x8081FFFF;
constexpr KytStatus KSTATUS_FILE_TRANSFER_FAILURE = 0x8082FFFF;
constexpr KytStatus KSTATUS_EXEC_FAILURE = 0x8083FFFF;
constexpr KytStatus KSTATUS_EXEC_FILE_NOT_FOUND = 0x80830001;
constexpr KytStatus KSTATUS_EXEC_INVALID_EXECUTABLE = 0x80830002;
constexpr KytStatus KSTATUS_EXEC_ACCESS_DENIED = 0x80830003;

// The code's name, or "KSTATUS_UNKNOWN" when no code of the table has it (0 included).
const char* KytStatus_GetName(KytStatus code);
// KytT of the code's text key, owned by the language table; NULL when no code of the table has it (0 included).
const char* KytStatus_GetText(KytStatus code);
// From the bits alone: true when the group byte (bits 16 to 23) is 0 or when bits 30 and 31 are both set.
bool KytStatus_IsDisconnectReason(KytStatus code);
