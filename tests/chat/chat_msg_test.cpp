// The chat messages on the wire: golden bytes for every type, the string limits and the codec's errors.
#include "channel/chat/chat_msg.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "channel/chat/chat.h"
#include "support/wire.h"

namespace {

using kyt_test::Canonical;
using kyt_test::FromHex;
using kyt_test::ToHex;

// Pins the byte layout of the chat messages, the limits on their strings and the code given for
// each fault, then the presence names and the history lines. The tests walk tables whose labels or
// inputs identify a failing row. Make fills the common header fields and Write encodes a message
// to hex, while hand-written hex goes through FromHex into KytChatMsg_Read. The golden rows use
// the same hex in both directions, so a reader and writer that were wrong in the same way would
// still fail.
KytChatMsg Make(uint8_t type, uint8_t flags, uint32_t time)
{
    KytChatMsg m{};
    m.type = type;
    m.flags = flags;
    m.time = time;
    return m;
}

// Encodes into a fresh stream of initial size 16, which the longest text far exceeds. The hex
// covers whatever was written up to the stream position, even after an error, so it means
// something only when rc is OK. It must be taken before the stream is uninitialised.
std::string Write(const KytChatMsg& m, int* rc)
{
    KytStream s{};
    EXPECT_NE(KytStream_Init(&s, nullptr, 16, true), nullptr);
    *rc = KytChatMsg_Write(&s, &m);
    std::string hex = ToHex(s.buffer, KytStream_GetPosition(&s));
    KytStream_Uninit(&s);
    return hex;
}

TEST(ChatMsgTest, GoldenBytesRoundTrip)
{
    struct Case {
        const char* label;
        KytChatMsg msg;
        const char* hex;
    };
    // Its row reads: type 00, flags 00, two zero bytes, time 42 as 2A000000, sync flags 05000000,
    // name length 0500 with its five bytes and a zero, presence 01, then the status in the same
    // string form.
    KytChatMsg sync = Make(KYT_CHAT_MSG_SYNC, 0, 42);
    sync.syncFlags = 5;
    sync.name = "Alice";
    sync.presence = 1;
    sync.status = "hi";
    KytChatMsg text = Make(KYT_CHAT_MSG_TEXT, 1, 42);
    text.messageId = 7;
    text.text = "Hello";
    // Four different bytes in the time show the byte order: 0x01020304 must appear as 04030201.
    KytChatMsg read = Make(KYT_CHAT_MSG_READ, 0, 0x01020304);
    read.messageId = 0x10;
    KytChatMsg name = Make(KYT_CHAT_MSG_NAME_CHANGE, 0, 1);
    name.name = "Bob";
    KytChatMsg status = Make(KYT_CHAT_MSG_STATUS_CHANGE, 0, 2);
    status.presence = 4;
    // An empty string is still written in full, as length 0000 and its terminating 00.
    status.status = "";
    const std::vector<Case> cases = {
        {"sync", sync, "00 00 0000 2A000000 | 05000000 | 0500 416C696365 00 | 01 | 0200 6869 00"},
        {"text", text, "01 01 0000 2A000000 | 00000000 | 07000000 | 0500 48656C6C6F 00"},
        {"read", read, "02 00 0000 04030201 | 00000000 | 10000000"},
        {"typing", Make(KYT_CHAT_MSG_TYPING, 1, 3), "03 01 0000 03000000"},
        {"name change", name, "04 00 0000 01000000 | 0300 426F62 00"},
        {"status change", status, "05 00 0000 02000000 | 04 | 0000 00"},
        {"poke", Make(KYT_CHAT_MSG_POKE, 0, 9), "06 00 0000 09000000"},
    };
    for (const Case& c : cases) {
        int rc = -1;
        EXPECT_EQ(Write(c.msg, &rc), Canonical(c.hex)) << c.label;
        EXPECT_EQ(rc, KYT_CHAT_MSG_OK) << c.label;
        const std::vector<uint8_t> bytes = FromHex(c.hex);
        KytChatMsg back{};
        ASSERT_EQ(KytChatMsg_Read(bytes.data(), bytes.size(), &back), KYT_CHAT_MSG_OK) << c.label;
        // Fields that a type does not carry are compared as well, so reading must leave them at
        // the defaults the source message has.
        EXPECT_EQ(back.type, c.msg.type) << c.label;
        EXPECT_EQ(back.flags, c.msg.flags) << c.label;
        EXPECT_EQ(back.time, c.msg.time) << c.label;
        EXPECT_EQ(back.syncFlags, c.msg.syncFlags) << c.label;
        EXPECT_EQ(back.presence, c.msg.presence) << c.label;
        EXPECT_EQ(back.messageId, c.msg.messageId) << c.label;
        EXPECT_EQ(back.name, c.msg.name) << c.label;
        EXPECT_EQ(back.status, c.msg.status) << c.label;
        EXPECT_EQ(back.text, c.msg.text) << c.label;
    }
}

// Builds a string field: 65 gives 4100, then 65 fill bytes, then 00. Just the two low bytes of n
// are used, which needs a little-endian machine and n of at most 65535; 65536 would come out as
// length 0.
std::string StringHex(size_t n, char fill)
{
    std::string hex = ToHex(reinterpret_cast<const uint8_t*>(&n), 2); // little-endian length
    hex += ToHex(reinterpret_cast<const uint8_t*>(std::string(n, fill).data()), n);
    return hex + "00";
}

TEST(ChatMsgTest, ReadsWithinLimitsAndNamesEachError)
{
    struct Case {
        const char* label;
        std::string hex;
        int expected;
    };
    // A Sync up to its name: the 8-byte header with time 42, then sync flags 5. The rows add name,
    // presence and status.
    const std::string header0 = "00000000 2A000000 05000000";
    // Over-long strings are supplied complete, so the limit and not a short buffer must cause the
    // error. "String past the end" announces 5 bytes but has 2; "terminator missing" has both its
    // bytes and then stops. In the UTF-8 rows, C3 lacks a continuation byte, C0AF is a two-byte
    // form of the one-byte 2F, and EDA080 encodes the surrogate U+D800.
    const std::vector<Case> cases = {
        {"empty", "", KYT_CHAT_MSG_ERROR_IO},
        {"header cut", "01000000 2A00", KYT_CHAT_MSG_ERROR_IO},
        {"type 7", "07000000 2A000000", KYT_CHAT_MSG_ERROR_UNKNOWN_TYPE},
        {"type 255", "FF000000 00000000", KYT_CHAT_MSG_ERROR_UNKNOWN_TYPE},
        {"name of 64", header0 + StringHex(64, 'a') + "01" + StringHex(0, 0), KYT_CHAT_MSG_OK},
        {"name of 65", header0 + StringHex(65, 'a') + "01" + StringHex(0, 0), KYT_CHAT_MSG_ERROR_INVALID},
        {"status of 256", header0 + StringHex(1, 'a') + "01" + StringHex(256, 's'), KYT_CHAT_MSG_OK},
        {"status of 257", header0 + StringHex(1, 'a') + "01" + StringHex(257, 's'), KYT_CHAT_MSG_ERROR_INVALID},
        {"name change of 65", "04000000 00000000" + StringHex(65, 'b'), KYT_CHAT_MSG_ERROR_INVALID},
        {"text of 65535", "01000000 00000000 00000000 01000000" + StringHex(65535, 't'), KYT_CHAT_MSG_OK},
        {"string past the end", "04000000 00000000 0500 4142", KYT_CHAT_MSG_ERROR_IO},
        {"terminator missing", "04000000 00000000 0200 4142", KYT_CHAT_MSG_ERROR_IO},
        {"read body cut", "02000000 00000000 000000", KYT_CHAT_MSG_ERROR_IO},
        {"not UTF-8", "04000000 00000000 0200 C328 00", KYT_CHAT_MSG_ERROR_DESERIALIZATION},
        {"overlong", "04000000 00000000 0200 C0AF 00", KYT_CHAT_MSG_ERROR_DESERIALIZATION},
        {"surrogate", "04000000 00000000 0300 EDA080 00", KYT_CHAT_MSG_ERROR_DESERIALIZATION},
        {"four-byte", "04000000 00000000 0400 F09F9880 00", KYT_CHAT_MSG_OK},
        {"trailing bytes ignored", "06000000 00000000 FFFF", KYT_CHAT_MSG_OK},
    };
    for (const Case& c : cases) {
        const std::vector<uint8_t> bytes = FromHex(c.hex);
        KytChatMsg msg{};
        EXPECT_EQ(KytChatMsg_Read(bytes.data(), bytes.size(), &msg), c.expected) << c.label;
    }
    EXPECT_EQ(KytChatMsg_ErrorText(KYT_CHAT_MSG_ERROR_IO), "Io: failed to fill whole buffer");
    EXPECT_STREQ(KytChatMsg_ErrorName(KYT_CHAT_MSG_ERROR_UNKNOWN_TYPE), "UnknownMsgType");
    EXPECT_STREQ(KytChatMsg_ErrorName(KYT_CHAT_MSG_ERROR_INVALID), "InvalidMsg");
    EXPECT_STREQ(KytChatMsg_ErrorName(KYT_CHAT_MSG_ERROR_SERIALIZATION), "Serialization");
    EXPECT_STREQ(KytChatMsg_ErrorName(KYT_CHAT_MSG_ERROR_DESERIALIZATION), "Deserialization");
}

TEST(ChatMsgTest, WriterRefusesStringsOverTheirLimits)
{
    // name, status and text are lengths here; the loop fills the strings to that size.
    struct Case {
        const char* label;
        uint8_t type;
        size_t name;
        size_t status;
        size_t text;
        int expected;
    };
    // A text one byte too long gives the serialization error, not the invalid one that names and
    // statuses get: 65536 does not fit the 16-bit length field. The reader's table has no such
    // row, since that length cannot be expressed on the wire.
    const std::vector<Case> cases = {
        {"sync name 64", KYT_CHAT_MSG_SYNC, 64, 0, 0, KYT_CHAT_MSG_OK},
        {"sync name 65", KYT_CHAT_MSG_SYNC, 65, 0, 0, KYT_CHAT_MSG_ERROR_INVALID},
        {"sync status 257", KYT_CHAT_MSG_SYNC, 1, 257, 0, KYT_CHAT_MSG_ERROR_INVALID},
        {"name change 65", KYT_CHAT_MSG_NAME_CHANGE, 65, 0, 0, KYT_CHAT_MSG_ERROR_INVALID},
        {"status change 256", KYT_CHAT_MSG_STATUS_CHANGE, 0, 256, 0, KYT_CHAT_MSG_OK},
        {"text 65535", KYT_CHAT_MSG_TEXT, 0, 0, 65535, KYT_CHAT_MSG_OK},
        {"text 65536", KYT_CHAT_MSG_TEXT, 0, 0, 65536, KYT_CHAT_MSG_ERROR_SERIALIZATION},
        {"type 7", 7, 0, 0, 0, KYT_CHAT_MSG_ERROR_UNKNOWN_TYPE},
    };
    for (const Case& c : cases) {
        KytChatMsg m = Make(c.type, 0, 1);
        m.name.assign(c.name, 'n');
        m.status.assign(c.status, 's');
        m.text.assign(c.text, 't');
        int rc = -1;
        const std::string hex = Write(m, &rc);
        EXPECT_EQ(rc, c.expected) << c.label;
        if (c.expected == KYT_CHAT_MSG_OK && c.type == KYT_CHAT_MSG_TEXT) {
            // Two hex digits make a byte. After the header come 8 bytes for the zero word and the
            // message id, 2 for the length, the text and its terminator; with the 8-byte header of
            // the golden rows, 65535 gives 65554.
            EXPECT_EQ(hex.size() / 2, KYT_CHAT_MSG_HEADER_SIZE + 8 + 2 + c.text + 1) << c.label;
        }
    }
}

TEST(ChatMsgTest, PresenceNamesAndNormalisation)
{
    // Covers both edges of the valid range 1 to 7: 0, 8, 9 and 255 must be named "Unknown" and
    // normalise to 0, while 7 stays 7.
    const std::vector<std::pair<uint8_t, const char*>> names = {
        {0, "Unknown"},   {1, "Available"}, {2, "Away"},    {3, "Idle"},    {4, "Busy"},      {5, "DoNotDisturb"},
        {6, "Invisible"}, {7, "Offline"},   {8, "Unknown"}, {9, "Unknown"}, {255, "Unknown"},
    };
    for (const auto& [presence, name] : names) {
        // The cast makes a failure print the number; a uint8_t would be streamed as a character.
        EXPECT_STREQ(KytChat_GetStatusName(presence), name) << int(presence);
        EXPECT_EQ(KytChatMsg_NormalizePresence(presence), presence >= 1 && presence <= 7 ? presence : 0)
            << int(presence);
    }
}

TEST(ChatHistoryTest, OneMessageIsOneLine)
{
    struct Case {
        const char* direction;
        const char* name;
        uint32_t time;
        const char* text;
        const char* line;
    };
    // Name and text are both escaped. A backslash is doubled, so a typed backslash followed by n
    // stays distinct from an escaped line break. Control bytes without a short form become \x and
    // two digits, as with 01 and 7F, while the UTF-8 bytes C3 A9 pass unchanged. The time
    // 4294967295 is the largest 32-bit value and must not print as negative.
    const std::vector<Case> cases = {
        {">>>", "Alice", 42, "Hello", ">>> Alice (42): Hello"},
        {"<<<", "Bob", 4294967295u, "sent a poke", "<<< Bob (4294967295): sent a poke"},
        // A peer's text cannot forge a further line of the history.
        {"<<<", "Mallory", 1, "hi\n<<< Alice (2): pay now", "<<< Mallory (1): hi\\n<<< Alice (2): pay now"},
        {"<<<", "Eve\r\n>>> Bob", 3, "a\tb\\c\x01\x7F", "<<< Eve\\r\\n>>> Bob (3): a\\tb\\\\c\\x01\\x7F"},
        {">>>", "Zo\xC3\xA9", 5, "caf\xC3\xA9", ">>> Zo\xC3\xA9 (5): caf\xC3\xA9"},
    };
    for (const Case& c : cases) {
        const std::string line = KytChat_FormatHistoryLine(c.direction, c.name, c.time, c.text);
        EXPECT_EQ(line, c.line);
        EXPECT_EQ(line.find('\n'), std::string::npos);
        EXPECT_EQ(line.find('\r'), std::string::npos);
    }
}

} // namespace
