/*
 * Checks the lookups that turn a status code into a name, a text and a disconnect reason against
 * values written out by hand. One table, kCases, drives both the key test and the English text
 * test. Texts are found through whichever language context is current, so the fixture's Start
 * opens one and TearDown releases what is left. Names and the disconnect reason need no context,
 * and a test of the behaviour without one has to release its own first.
 */
#include "core/status.h"

#include "support/log_capture.h"
#include "utils/i18n.h"
#include "utils/log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

// One expected row. The literals stand apart from the constant in the header, so a constant
// changed there fails the comparison instead of moving the expectation along with it.
struct StatusCase {
    KytStatus constant;
    uint32_t value;
    const char* name;
    const char* key;
    const char* english;
};

// Every code, in the order of the table.
const StatusCase kCases[] = {
    {KSTATUS_DISCONNECT_BY_REMOTE_USER, 0x00010002, "KSTATUS_DISCONNECT_BY_REMOTE_USER",
     "kstatus.msgDisconnectByRemoteUser", "The session was disconnected by the remote user."},
    {KSTATUS_DISCONNECT_BY_LOCAL_SYSTEM, 0x00010003, "KSTATUS_DISCONNECT_BY_LOCAL_SYSTEM",
     "kstatus.msgDisconnectByLocalUser", "The session was disconnected by the local user."},
    {KSTATUS_DISCONNECT_BY_REMOTE_SYSTEM, 0x00010004, "KSTATUS_DISCONNECT_BY_REMOTE_SYSTEM",
     "kstatus.msgDisconnectByRemoteSystem", "The session was disconnected by the remote system."},
    {KSTATUS_DISCONNECT_SYSTEM_SHUTDOWN, 0x00010005, "KSTATUS_DISCONNECT_SYSTEM_SHUTDOWN",
     "kstatus.msgDisconnectBySystemShutdown", "The session was disconnected because of a system shutdown."},
    {KSTATUS_DISCONNECT_SYSTEM_REBOOT, 0x00010006, "KSTATUS_DISCONNECT_SYSTEM_REBOOT",
     "kstatus.msgDisconnectSystemReboot", "The session was disconnected because of a system reboot."},
    {KSTATUS_DISCONNECT_LOCAL_LOGOFF, 0x00010007, "KSTATUS_DISCONNECT_LOCAL_LOGOFF", "kstatus.msgDisconnectLocalLogoff",
     "The session was disconnected because of a local logoff."},
    {KSTATUS_DISCONNECT_REMOTE_LOGOFF, 0x00010008, "KSTATUS_DISCONNECT_REMOTE_LOGOFF",
     "kstatus.msgDisconnectRemoteLogoff", "The session was disconnected because of a remote logoff."},
    {KSTATUS_DISCONNECT_BY_OTHER_CONNECTION, 0x00010009, "KSTATUS_DISCONNECT_BY_OTHER_CONNECTION",
     "kstatus.msgDisconnectByOtherConnection", "The session was disconnected by another connection."},
    {KSTATUS_DISCONNECT_LOGON_TIMEOUT, 0x0001000A, "KSTATUS_DISCONNECT_LOGON_TIMEOUT",
     "kstatus.msgDisconnectLogonTimeout", "The session was disconnected because of a logon timeout."},
    {KSTATUS_DISCONNECT_IDLE_TIMEOUT, 0x0001000C, "KSTATUS_DISCONNECT_IDLE_TIMEOUT", "kstatus.msgDisconnectIdleTimeout",
     "The session was disconnected because of an idle timeout."},
    {KSTATUS_DISCONNECT_ALREADY_ACTIVE, 0x0001000D, "KSTATUS_DISCONNECT_ALREADY_ACTIVE",
     "kstatus.msgDisconnectAlreadyActive",
     "The session was disconnected because another connection is already active."},
    {KSTATUS_CONNECT_UNRESOLVED, 0x00020001, "KSTATUS_CONNECT_UNRESOLVED", "kstatus.msgConnectUnresolved",
     "The target hostname could not be resolved."},
    {KSTATUS_CONNECT_UNREACHABLE, 0x00020002, "KSTATUS_CONNECT_UNREACHABLE", "kstatus.msgConnectUnreachable",
     "The target host could not be reached."},
    {KSTATUS_CONNECT_REFUSED, 0x00020003, "KSTATUS_CONNECT_REFUSED", "kstatus.msgConnectRefused",
     "The target host refused the connection."},
    {KSTATUS_CONNECT_LOOPBACK, 0x00020004, "KSTATUS_CONNECT_LOOPBACK", "kstatus.msgConnectLoopback",
     "The target cannot be the same as the source"},
    {KSTATUS_CONNECT_UNAUTHORIZED, 0x00020006, "KSTATUS_CONNECT_UNAUTHORIZED", "kstatus.msgConnectUnauthorized",
     "You must be authenticated to connect to the target"},
    {KSTATUS_CONNECT_FORBIDDEN, 0x00020007, "KSTATUS_CONNECT_FORBIDDEN", "kstatus.msgConnectForbidden",
     "You do not have permission to connect to the target"},
    {KSTATUS_SECURITY_TLS_HANDSHAKE, 0x00030001, "KSTATUS_SECURITY_TLS_HANDSHAKE", "kstatus.msgSecurityTlsHandshake",
     "The TLS handshake could not be completed."},
    {KSTATUS_SECURITY_TLS_CLIENT_CERT, 0x00030002, "KSTATUS_SECURITY_TLS_CLIENT_CERT",
     "kstatus.msgSecurityTlsClientCert", "The TLS client certificate could not be validated."},
    {KSTATUS_SECURITY_TLS_SERVER_CERT, 0x00030003, "KSTATUS_SECURITY_TLS_SERVER_CERT",
     "kstatus.msgSecurityTlsServerCert", "The TLS server certificate could not be validated."},
    {KSTATUS_HANDSHAKE_INCOMPATIBLE, 0x00150001, "KSTATUS_HANDSHAKE_INCOMPATIBLE", "kstatus.msgHandshakeIncompatible",
     "The connection failed because of incompatible protocol versions."},
    {KSTATUS_AUTH_FAILURE, 0x8017FFFF, "KSTATUS_AUTH_FAILURE", "kstatus.msgAuthFailure",
     "The authentication sequence has failed."},
    {KSTATUS_AUTH_TIMEOUT, 0x80170001, "KSTATUS_AUTH_TIMEOUT", "kstatus.msgAuthTimeout",
     "The authentication sequence has timed out."},
    {KSTATUS_AUTH_CANCELLED, 0x80170002, "KSTATUS_AUTH_CANCELLED", "kstatus.msgAuthCancelled",
     "The authentication sequence was cancelled."},
    {KSTATUS_AUTH_ACCOUNT_DISABLED, 0x80170003, "KSTATUS_AUTH_ACCOUNT_DISABLED", "kstatus.msgAuthAccountDisabled",
     "The authentication failed because the account is currently disabled."},
    {KSTATUS_AUTH_ACCOUNT_EXPIRED, 0x80170004, "KSTATUS_AUTH_ACCOUNT_EXPIRED", "kstatus.msgAuthAccountExpired",
     "The authentication failed because the account has expired."},
    {KSTATUS_AUTH_ACCOUNT_RESTRICTION, 0x80170005, "KSTATUS_AUTH_ACCOUNT_RESTRICTION",
     "kstatus.msgAuthAccountRestriction",
     "The authentication failed because the account has restrictions that prevent the user from signing in."},
    {KSTATUS_AUTH_INVALID_LOGON_HOURS, 0x80170006, "KSTATUS_AUTH_INVALID_LOGON_HOURS",
     "kstatus.msgAuthInvalidLogonHours",
     "The authentication failed because the account has time restrictions that prevent the user from signing in at "
     "this time."},
    {KSTATUS_AUTH_INVALID_WORKSTATION, 0x80170007, "KSTATUS_AUTH_INVALID_WORKSTATION",
     "kstatus.msgAuthInvalidWorkstation",
     "The authentication failed because the account is not allowed to sign in to this computer."},
    {KSTATUS_AUTH_PASSWORD_EXPIRED, 0x80170008, "KSTATUS_AUTH_PASSWORD_EXPIRED", "kstatus.msgAuthPasswordExpired",
     "The authentication failed because the password for this account has expired."},
    {KSTATUS_AUTH_PASSWORD_MUST_CHANGE, 0x80170009, "KSTATUS_AUTH_PASSWORD_MUST_CHANGE",
     "kstatus.msgAuthPasswordMustChange",
     "The authentication failed because the user password must be changed before signing in."},
    {KSTATUS_CHANNEL_SUBSYSTEM_FAILURE, 0x801AFFFF, "KSTATUS_CHANNEL_SUBSYSTEM_FAILURE",
     "kstatus.msgChannelSubsystemFailure", "Channel subsystem failure"},
    {KSTATUS_CLIPBOARD_FAILURE, 0x8081FFFF, "KSTATUS_CLIPBOARD_FAILURE", "kstatus.msgClipboardFailure",
     "Clipboard failure."},
    {KSTATUS_FILE_TRANSFER_FAILURE, 0x8082FFFF, "KSTATUS_FILE_TRANSFER_FAILURE", "kstatus.msgFileTansferFailure",
     "File transfer failure."},
    {KSTATUS_EXEC_FAILURE, 0x8083FFFF, "KSTATUS_EXEC_FAILURE", "kstatus.msgExecFailure", "Remote execution failure."},
    {KSTATUS_EXEC_FILE_NOT_FOUND, 0x80830001, "KSTATUS_EXEC_FILE_NOT_FOUND", "kstatus.msgExecFileNotFound",
     "File not found."},
    {KSTATUS_EXEC_INVALID_EXECUTABLE, 0x80830002, "KSTATUS_EXEC_INVALID_EXECUTABLE", "kstatus.msgExecInvalidExecutable",
     "Invalid executable file."},
    {KSTATUS_EXEC_ACCESS_DENIED, 0x80830003, "KSTATUS_EXEC_ACCESS_DENIED", "kstatus.msgExecAccessDenied",
     "Access Denied."},
};

// KytStatus_GetText returns null for a code without a row, and a std::string must not be built
// from null. With "(null)" a missing text fails as a readable mismatch and the loop goes on.
std::string Text(const char* text)
{
    return text ? text : "(null)";
}

// Labels a failing loop pass with its code. "0x", eight digits and the terminator take 11 of the
// 16 bytes.
std::string Hex(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08X", value);
    return text;
}

// KytStatus_GetText takes no context argument but uses the current one, so a context left open by
// one test would change what the next one sees.
class StatusTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        // Also covers a test that a failed ASSERT ended early. Tests that already released their
        // context come through here too, so Release must not return a positive number when nothing
        // is open, or the loop would not end.
        while (KytI18n_Release() > 0) {
        }
    }

    // A current context over the embedded tables with the language chosen and loaded.
    KytI18n* Start(const char* language)
    {
        KytI18n* context = KytI18n_Get(false);
        // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
        // function that returns a pointer.
        EXPECT_NE(context, nullptr);
        KytI18n_SetLanguage(context, language);
        EXPECT_EQ(KytI18n_Init(context), 1);
        return context;
    }
};

TEST_F(StatusTest, EveryCodeHasItsValueNameAndKey)
{
    // A front table that answers every key of the cases with "<key>" shows which key each code looks up.
    KytI18n* context = Start("en");
    // The dotted key becomes a nested member: kstatus.msgAuthTimeout turns into "msgAuthTimeout":
    // "<kstatus.msgAuthTimeout>" inside "kstatus". As the answer repeats the whole key, a wrong
    // lookup shows which key was used.
    std::string json = "{\"kstatus\": {";
    for (const StatusCase& c : kCases) {
        const std::string key = c.key;
        const size_t dot = key.find('.');
        ASSERT_EQ(key.substr(0, dot), "kstatus");
        // JSON allows no trailing comma, so the separator goes ahead of each member but the first.
        // That one is recognised by its address, which works only while c is a reference into
        // kCases and not a copy.
        json += (&c == kCases ? "\"" : ", \"") + key.substr(dot + 1) + "\": \"<" + key + ">\"";
    }
    json += "}}";
    ASSERT_EQ(KytI18n_InsertLanguage(context, "keys", json.c_str()), 2);

    // A row lost from the table would otherwise go unnoticed; whoever adds a row raises this
    // number.
    EXPECT_EQ(std::size(kCases), 38u);
    for (const StatusCase& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.constant, c.value);
        EXPECT_STREQ(KytStatus_GetName(c.value), c.name);
        EXPECT_EQ(Text(KytStatus_GetText(c.value)), std::string("<") + c.key + ">");
        EXPECT_FALSE(KytStatus_IsDisconnectReason(c.value)); // group byte set, at most bit 31 of the severity
    }
}

TEST_F(StatusTest, TextsComeFromTheEmbeddedEnglishTable)
{
    // "de" holds no status texts, so its lookups reach the English table behind it.
    for (const char* language : {"en", "de"}) {
        SCOPED_TRACE(language);
        Start(language);
        for (const StatusCase& c : kCases) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(Text(KytStatus_GetText(c.value)), c.english);
        }
        EXPECT_EQ(Text(KytStatus_GetText(0x00010003)), "The session was disconnected by the local user.");
        // One release undoes one Start. Without it the next pass would not begin from a state with
        // no context.
        EXPECT_EQ(KytI18n_Release(), 0);
    }

    // A table of the current language in front takes precedence over English.
    KytI18n* context = Start("en");
    // The inserted table holds a single key. The local text is answered from it, while the remote
    // one is absent there and falls through to English, so a table in front need not be complete.
    ASSERT_EQ(KytI18n_InsertLanguage(context, "fr", R"({"kstatus": {"msgDisconnectByLocalUser": "local"}})"), 2);
    EXPECT_EQ(Text(KytStatus_GetText(KSTATUS_DISCONNECT_BY_LOCAL_SYSTEM)), "local");
    EXPECT_EQ(Text(KytStatus_GetText(KSTATUS_DISCONNECT_BY_REMOTE_USER)),
              "The session was disconnected by the remote user.");
}

// A lookup has to match the full 32 bits. 0x0001000B and 0x00020005 are gaps between real codes,
// 0x80170000 lies just below KSTATUS_AUTH_TIMEOUT, and 0x00170001 and 0xC0170001 are that code
// with other top bits. Masking the severity would make the last two hit.
TEST_F(StatusTest, UnknownCodesHaveNoRow)
{
    // 0 ends the table and is no row; the others are neighbours of real codes.
    const uint32_t unknown[] = {0,          0x0001000B, 0x00010001, 0x0001FFFF, 0x00020005, 0x00170001,
                                0x80170000, 0x0017FFFF, 0xC0170001, 0x00000002, 0xFFFFFFFF};
    // With a context open, a null text below can come only from the missing row.
    Start("en");
    for (const uint32_t code : unknown) {
        SCOPED_TRACE(Hex(code));
        // The two lookups differ on a miss: the name is a fixed string that can be printed as it
        // is, while the text is null and the caller has to test for it.
        EXPECT_STREQ(KytStatus_GetName(code), "KSTATUS_UNKNOWN");
        EXPECT_EQ(KytStatus_GetText(code), nullptr);
    }
    EXPECT_EQ(KytI18n_Release(), 0);

    // Without a language context a known code gets KytT's empty text, an unknown one still none.
    kyt_test::LogCapture log;
    EXPECT_STREQ(KytStatus_GetText(KSTATUS_AUTH_TIMEOUT), "");
    // One known code has been looked up since the capture began, so the warning with its key
    // appears once.
    EXPECT_EQ(log.Count(KYT_LOG_WARN, "KytT(kstatus.msgAuthTimeout) context not initialized"), 1);
    EXPECT_EQ(KytStatus_GetText(0x0001000B), nullptr);
    EXPECT_STREQ(KytStatus_GetName(KSTATUS_HANDSHAKE_INCOMPATIBLE), "KSTATUS_HANDSHAKE_INCOMPATIBLE");
}

TEST(StatusDisconnectReason, FollowsTheGroupAndSeverityBits)
{
    struct Case {
        uint32_t code;
        bool expected;
    };
    // The expected values follow one rule: true if bits 16 to 23 are zero or bits 30 and 31 are
    // both set. 0x80170001 has group 0x17 and only bit 31, so it is false; 0xC0170001 has both top
    // bits, so it is true. Bits 24 to 29 do not count: 0x01000000 is true with one of them set,
    // and 0xBFFFFFFF is false with all of them set.
    const Case cases[] = {
        {0x00010002, false}, {0, true},           {0xC0000005, true},  {0x80170001, false}, {0x0000FFFF, true},
        {0x80000001, true},  {0x40000000, true},  {0xC0170001, true},  {0xFFFFFFFF, true},  {0x40010000, false},
        {0xBFFFFFFF, false}, {0x00FF0000, false}, {0x00800000, false}, {0x7FFFFFFF, false}, {0x01000000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Hex(c.code));
        EXPECT_EQ(KytStatus_IsDisconnectReason(c.code), c.expected);
    }
}

} // namespace
