/*
 * Maps 32-bit status codes to names and translated texts through one constant table, and classes a
 * code by its bits alone. Both lookups use the same linear search, so a code that has a name also
 * has a text key. They differ for a code without a row: the name lookup falls back to a fixed
 * string, the text lookup gives null. The classing function does not consult the table, so it also
 * answers for codes that have no row.
 */
#include "core/status.h"

#include "utils/i18n.h"

namespace {

// A static array, so the pointer handed out for an unlisted code stays valid for the whole run and
// must not be freed.
constexpr const char kUnknownName[] = "KSTATUS_UNKNOWN";
// Keeps bits 16 to 23: 0x80170001 leaves 0x00170000, a group byte of 0x17.
constexpr KytStatus kGroupMask = 0x00FF0000;
constexpr KytStatus kSessionEndingSeverity = 0xC0000000; // both severity bits

struct StatusRow {
    KytStatus code;
    const char* name;
    const char* key; // of the text in the language tables
};

// The # operator turns the argument into text as it is spelt, so name and value come from one
// token and cannot drift apart when a constant is renamed. The argument must therefore be the
// constant itself; a number in its place would become the name.
#define KYT_STATUS_ROW(code, key)                                                                                      \
    {                                                                                                                  \
        code, #code, key                                                                                               \
    }

// Searched from the first row; the row whose code is 0 ends the table and is no row.
constexpr StatusRow kRows[] = {
    KYT_STATUS_ROW(KSTATUS_DISCONNECT_BY_REMOTE_USER, "kstatus.msgDisconnectByRemoteUser"),
    KYT_STATUS_ROW(KSTATUS_DISCONNECT_BY_LOCAL_SYSTEM, "kstatus.msgDisconnectByLocalUser"),
    KYT_STATUS_ROW(KSTATUS_DISCONNECT_BY_REMOTE_SYSTEM, "kstatus.msgDisconnectByRemoteSystem"),
    KYT_STATUS_ROW(KSTATUS_DISCONNECT_SYSTEM_SHUTDOWN, "kstatus.msgDisconnectBySystemShutdown"),
    KYT_STATUS_ROW(KSTATUS_DISCONNECT_SYSTEM_REBOOT, "kstatus.msgDisconnectSystemReboot"),
    KYT_STATUS_ROW(KSTATUS_DISCONNECT_LOCAL_LOGOFF, "kstatus.msgDisconnectLocalLogoff"),
    KYT_STATUS_ROW(KSTATUS_DISCONNECT_REMOTE_LOGOFF, "kstatus.msgDisconnectRemoteLogoff"),
    KYT_STATUS_ROW(KSTATUS_DISCONNECT_BY_OTHER_CONNECTION, "kstatus.msgDisconnectByOtherConnection"),
    KYT_STATUS_ROW(KSTATUS_DISCONNECT_LOGON_TIMEOUT, "kstatus.msgDisconnectLogonTimeout"),
    KYT_STATUS_ROW(KSTATUS_DISCONNECT_IDLE_TIMEOUT, "kstatus.msgDisconnectIdleTimeout"),
    KYT_STATUS_ROW(KSTATUS_DISCONNECT_ALREADY_ACTIVE, "kstatus.msgDisconnectAlreadyActive"),
    KYT_STATUS_ROW(KSTATUS_CONNECT_UNRESOLVED, "kstatus.msgConnectUnresolved"),
    KYT_STATUS_ROW(KSTATUS_CONNECT_UNREACHABLE, "kstatus.msgConnectUnreachable"),
    KYT_STATUS_ROW(KSTATUS_CONNECT_REFUSED, "kstatus.msgConnectRefused"),
    KYT_STATUS_ROW(KSTATUS_CONNECT_LOOPBACK, "kstatus.msgConnectLoopback"),
    KYT_STATUS_ROW(KSTATUS_CONNECT_UNAUTHORIZED, "kstatus.msgConnectUnauthorized"),
    KYT_STATUS_ROW(KSTATUS_CONNECT_FORBIDDEN, "kstatus.msgConnectForbidden"),
    KYT_STATUS_ROW(KSTATUS_SECURITY_TLS_HANDSHAKE, "kstatus.msgSecurityTlsHandshake"),
    KYT_STATUS_ROW(KSTATUS_SECURITY_TLS_CLIENT_CERT, "kstatus.msgSecurityTlsClientCert"),
    KYT_STATUS_ROW(KSTATUS_SECURITY_TLS_SERVER_CERT, "kstatus.msgSecurityTlsServerCert"),
    KYT_STATUS_ROW(KSTATUS_HANDSHAKE_INCOMPATIBLE, "kstatus.msgHandshakeIncompatible"),
    KYT_STATUS_ROW(KSTATUS_AUTH_FAILURE, "kstatus.msgAuthFailure"),
    KYT_STATUS_ROW(KSTATUS_AUTH_TIMEOUT, "kstatus.msgAuthTimeout"),
    KYT_STATUS_ROW(KSTATUS_AUTH_CANCELLED, "kstatus.msgAuthCancelled"),
    KYT_STATUS_ROW(KSTATUS_AUTH_ACCOUNT_DISABLED, "kstatus.msgAuthAccountDisabled"),
    KYT_STATUS_ROW(KSTATUS_AUTH_ACCOUNT_EXPIRED, "kstatus.msgAuthAccountExpired"),
    KYT_STATUS_ROW(KSTATUS_AUTH_ACCOUNT_RESTRICTION, "kstatus.msgAuthAccountRestriction"),
    KYT_STATUS_ROW(KSTATUS_AUTH_INVALID_LOGON_HOURS, "kstatus.msgAuthInvalidLogonHours"),
    KYT_STATUS_ROW(KSTATUS_AUTH_INVALID_WORKSTATION, "kstatus.msgAuthInvalidWorkstation"),
    KYT_STATUS_ROW(KSTATUS_AUTH_PASSWORD_EXPIRED, "kstatus.msgAuthPasswordExpired"),
    KYT_STATUS_ROW(KSTATUS_AUTH_PASSWORD_MUST_CHANGE, "kstatus.msgAuthPasswordMustChange"),
    KYT_STATUS_ROW(KSTATUS_CHANNEL_SUBSYSTEM_FAILURE, "kstatus.msgChannelSubsystemFailure"),
    KYT_STATUS_ROW(KSTATUS_CLIPBOARD_FAILURE, "kstatus.msgClipboardFailure"),
    KYT_STATUS_ROW(KSTATUS_FILE_TRANSFER_FAILURE, "kstatus.msgFileTansferFailure"), // the key is spelt so
    KYT_STATUS_ROW(KSTATUS_EXEC_FAILURE, "kstatus.msgExecFailure"),
    KYT_STATUS_ROW(KSTATUS_EXEC_FILE_NOT_FOUND, "kstatus.msgExecFileNotFound"),
    KYT_STATUS_ROW(KSTATUS_EXEC_INVALID_EXECUTABLE, "kstatus.msgExecInvalidExecutable"),
    KYT_STATUS_ROW(KSTATUS_EXEC_ACCESS_DENIED, "kstatus.msgExecAccessDenied"),
    {0, nullptr, nullptr},
};

#undef KYT_STATUS_ROW

// The first row with the code, or NULL when the search reaches the end of the table.
const StatusRow* FindRow(KytStatus code)
{
    // The end is tested before the match, so a search for 0 gives nullptr like an unlisted code. A
    // new row with code 0 would cut off the rows after it.
    for (const StatusRow* row = kRows; row->code != 0; ++row) {
        if (row->code == code)
            return row;
    }
    return nullptr;
}

} // namespace

const char* KytStatus_GetName(KytStatus code)
{
    const StatusRow* row = FindRow(code);
    return row ? row->name : kUnknownName;
}

const char* KytStatus_GetText(KytStatus code)
{
    const StatusRow* row = FindRow(code);
    // Callers must allow for nullptr here, as there is no fallback text.
    return row ? KytT(row->key) : nullptr;
}

bool KytStatus_IsDisconnectReason(KytStatus code)
{
    // Either test is enough. 0xC0170001 passes by its two severity bits and 0 by its empty group;
    // 0x80170001 fails, as its group is 0x17 and only bit 31 is set. Comparing with the whole mask
    // matters: a plain nonzero test would let bit 31 alone through.
    return (code & kGroupMask) == 0 || (code & kSessionEndingSeverity) == kSessionEndingSeverity;
}
