// The service-control, broadcast and channel-host control messages byte for byte, their decoders over bad input,
// the reading of broker replies, and the handlers' answers to messages they cannot take.
#include "services/service_control_msg.h"

#include "support/log_capture.h"
#include "rtc/nng_socket.h"
#include "utils/log.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace sc = service_control;
using M = sc::ServiceControlMessage;
using nng_channel::NngChannelErrorKind;

namespace {

// Turns hex text into bytes. Spaces are dropped first, so they may stand anywhere to group fields:
// "010000 80" gives 01 00 00 80. An odd digit left at the end is ignored, and std::stoul throws on
// a pair that does not start with a hex digit.
std::vector<uint8_t> Hex(const std::string& hex)
{
    std::vector<uint8_t> out;
    std::string digits;
    for (char c : hex)
        if (c != ' ')
            digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

// The inverse of Hex for plain text, used to write expected text fields: "KytChat" becomes
// 4b797443686174. It adds no length prefix; the callers put that in front.
std::string HexOf(const std::string& text)
{
    static const char* digits = "0123456789abcdef";
    std::string out;
    // Unsigned, because a byte from 0x80 up in a signed char would be negative and the shift would
    // index before the start of the digits.
    for (unsigned char c : text) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Takes over the encoded message, copies its bytes out and frees it, so the tests can compare
// plain vectors. A failed encode gives an empty vector, which then fails a comparison of bytes or
// size instead of crashing the test.
std::vector<uint8_t> Take(sc::Result<KytNngMessage*> message)
{
    if (!message)
        return {};
    const uint8_t* data = KytNngMessage_GetData(message.value());
    std::vector<uint8_t> out(data, data + KytNngMessage_GetLength(message.value()));
    KytNngMessage_Free(message.value());
    return out;
}

// The expected bytes of a layout: zeros of the length, with the given bytes at their offsets.
struct Segment {
    size_t offset;
    std::string hex;
};

// Builds the whole expected message, so a comparison also demands that the unused part of each
// text field is zero. Bytes past the length are dropped, and a later segment overwrites an earlier
// one where they overlap.
std::vector<uint8_t> Layout(size_t length, const std::vector<Segment>& segments)
{
    std::vector<uint8_t> out(length, 0);
    for (const auto& s : segments) {
        const auto bytes = Hex(s.hex);
        for (size_t i = 0; i < bytes.size() && s.offset + i < length; ++i)
            out[s.offset + i] = bytes[i];
    }
    return out;
}

// The three texts differ, so an encoder that swaps fields is caught. They sit at 8, 265 and 394:
// each field takes one length byte plus a fixed room of 256, 128 and 256 bytes, which ends the
// message at 651.
const sc::VazStateUpdate kVaz{3, "ab", "u", "i"};
// Five different letters, again to expose swapped fields. After the code the fields take 257, 129,
// 257, 257 and 129 bytes, so they start at 4, 261, 390, 647 and 904 and the message ends at 1033.
const sc::MachineRegistration kRegistration{"d", "b", "c", "s", "u"};

struct GoldenCase {
    const char* name;
    // Kept as a function so that the encoding runs inside the loop, under the trace that names the
    // case.
    std::function<sc::Result<KytNngMessage*>()> encode;
    size_t length;
    std::vector<Segment> segments;
};

TEST(ServiceControlMsg, EveryMessageHasItsGoldenBytes)
{
    // A text on the wire starts with its length in one byte: 07 for the seven letters of KytChat.
    const std::string kytChat = "07" + HexOf("KytChat");
    const std::string kytExec = "07" + HexOf("KytExec");
    // The process id 0x0102030405060708 as it stands on the wire, lowest byte first. Eight
    // different bytes make a wrong byte order or a truncated id visible.
    const std::string pid = "0807060504030201";
    // Numbers are little-endian and follow each other without padding, so the lengths can be added
    // up: SetAuthInfo is 4 for the code, 1 and 1 for the flags and 65 for the password, 71 in all.
    // The enrolment token is the exception among the texts, with a two-byte length: 4 + 2 + 1024
    // puts the URL at 1030. Broadcast codes with the top bit set carry a process id right after
    // the code, as in 4 + 8 + 1 + 1 = 14 for the sharer state.
    const std::vector<GoldenCase> cases = {
        {"UpdateVazState", [] { return sc::encode_update_vaz_state(kVaz); }, 651,
         {{0, "01000000"}, {4, "03000000"}, {8, "026162"}, {265, "0175"}, {394, "0169"}}},
        {"GetChannelState", [] { return sc::encode_get_channel_state("KytChat"); }, 69, {{0, "02000000"}, {4, kytChat}}},
        {"GetAccessControlState", [] { return sc::encode_get_access_control_state(4); }, 6, {{0, "030000000400"}}},
        {"SetAuthInfo", [] { return sc::encode_set_auth_info(true, false, "pw"); }, 71,
         {{0, "04000000"}, {4, "01"}, {5, "00"}, {6, "027077"}}},
        {"SetAuthInfo without password", [] { return sc::encode_set_auth_info(false, true, nullptr); }, 71,
         {{0, "04000000"}, {4, "00"}, {5, "01"}}},
        {"SetInvitationPassword", [] { return sc::encode_set_invitation_password("secret"); }, 69,
         {{0, "05000000"}, {4, "06" + HexOf("secret")}}},
        {"IsSharerActive", [] { return sc::encode_code_only(M::IsSharerActive); }, 4, {{0, "06000000"}}},
        {"IsSharerPaused", [] { return sc::encode_code_only(M::IsSharerPaused); }, 4, {{0, "07000000"}}},
        {"ReloadSettings", [] { return sc::encode_code_only(M::ReloadSettings); }, 4, {{0, "08000000"}}},
        {"DisconnectClient", [] { return sc::encode_code_only(M::DisconnectClient); }, 4, {{0, "09000000"}}},
        {"SuspendClient", [] { return sc::encode_code_only(M::SuspendClient); }, 4, {{0, "0a000000"}}},
        {"ResumeClient", [] { return sc::encode_code_only(M::ResumeClient); }, 4, {{0, "0b000000"}}},
        {"SendAccessControlNotification", [] { return sc::encode_send_access_control_notification(2, 0x0102); }, 8,
         {{0, "0c000000 0200 0201"}}},
        {"RegisterMachine", [] { return sc::encode_machine_registration(M::RegisterMachine, kRegistration); }, 1033,
         {{0, "0d000000"}, {4, "0164"}, {261, "0162"}, {390, "0163"}, {647, "0173"}, {904, "0175"}}},
        {"UnregisterMachine", [] { return sc::encode_machine_registration(M::UnregisterMachine, kRegistration); },
         1033, {{0, "0e000000"}, {4, "0164"}, {261, "0162"}, {390, "0163"}, {647, "0173"}, {904, "0175"}}},
        {"IsMachineRegistered", [] { return sc::encode_is_machine_registered("u"); }, 133,
         {{0, "0f000000"}, {4, "0175"}}},
        {"OnPfpNegotiate", [] { return sc::encode_on_pfp_negotiate("n", "t"); }, 518,
         {{0, "10000000"}, {4, "016e"}, {261, "0174"}}},
        {"EnrollMachineWithToken", [] { return sc::encode_enroll_with_token("tok", "u"); }, 1159,
         {{0, "11000000"}, {4, "0300" + HexOf("tok")}, {1030, "0175"}}},
        {"EnrollMachineWithToken long, no URL",
         [] { return sc::encode_enroll_with_token(std::string(2000, 'a').c_str(), nullptr); }, 1159,
         {{0, "11000000"}, {4, "0004"}, {6, HexOf(std::string(1024, 'a'))}}},
        {"EnrollMachineWithId", [] { return sc::encode_enroll_with_id("id", "u"); }, 198,
         {{0, "12000000"}, {4, "02" + HexOf("id")}, {69, "0175"}}},
        {"reply i32", [] { return sc::encode_reply_i32(-2); }, 4, {{0, "feffffff"}}},
        {"reply u16", [] { return sc::encode_reply_u16(0x0201); }, 2, {{0, "0102"}}},
        {"reply bool", [] { return sc::encode_reply_bool(true); }, 1, {{0, "01"}}},
        {"broker reply", [] { return sc::encode_broker_reply({0, 401}); }, 6, {{0, "00000000 9101"}}},
        {"broadcast UpdateVazState", [] { return sc::encode_broadcast_update_vaz_state(kVaz); }, 651,
         {{0, "01000000"}, {4, "03000000"}, {8, "026162"}, {265, "0175"}, {394, "0169"}}},
        {"broadcast UpdateClientBranding", [] { return sc::encode_broadcast_update_client_branding(); }, 4,
         {{0, "02000000"}}},
        {"broadcast UpdateChannelState",
         [] { return sc::encode_broadcast_update_channel_state(0x0102030405060708ull, 2, "KytExec"); }, 81,
         {{0, "01000080" + pid + "02000000" + kytExec}}},
        {"broadcast UpdateAccessControlState",
         [] { return sc::encode_broadcast_update_access_control_state(0x0102030405060708ull, 4, 3); }, 16,
         {{0, "02000080" + pid + "0400 0300"}}},
        {"broadcast UpdateSharerState",
         [] { return sc::encode_broadcast_update_sharer_state(0x0102030405060708ull, true, false); }, 14,
         {{0, "03000080" + pid + "01 00"}}},
        {"ShowFileTransfers", [] { return sc::encode_channel_host_control(sc::ChannelHostControlMessage::ShowFileTransfers); },
         4, {{0, "02000000"}}},
        {"SendFile", [] { return sc::encode_channel_host_control(sc::ChannelHostControlMessage::SendFile); }, 4,
         {{0, "03000000"}}},
        {"ShowChatWindow", [] { return sc::encode_channel_host_control(sc::ChannelHostControlMessage::ShowChatWindow); },
         4, {{0, "04000000"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Compares length and content at once. These expected bytes are written by hand, so they
        // also catch a mistake that encoder and decoder share, which a round trip would miss.
        EXPECT_EQ(Take(c.encode()), Layout(c.length, c.segments));
    }
}

TEST(ServiceControlMsg, EncodersRefuseCodesOfOtherMessages)
{
    // A code whose message has fields must not go out alone: GetChannelState needs 69 bytes, and
    // the decoder refuses its bare 4-byte code.
    EXPECT_FALSE(sc::encode_code_only(M::GetChannelState));
    EXPECT_FALSE(sc::encode_code_only(M::SendAccessControlNotification));
    // The registration layout of 1033 bytes belongs to RegisterMachine and UnregisterMachine;
    // IsMachineRegistered carries just a URL and has 133 bytes.
    EXPECT_FALSE(sc::encode_machine_registration(M::IsMachineRegistered, kRegistration).ok());
    // The value 1 lies just below the accepted codes 2 to 4. The cast is needed to hand the
    // encoder a number that it must refuse.
    EXPECT_FALSE(sc::encode_channel_host_control(static_cast<sc::ChannelHostControlMessage>(1)));
}

// A password is never cut to fit its field: a cut one would let the service accept a different password.
TEST(ServiceControlMsg, PasswordsLongerThanTheirFieldAreRefusedNotCut)
{
    // 64 bytes is the most the field holds, and the limit counts bytes, not characters.
    const std::string fits(64, 'p');
    const std::string ascii(65, 'p');
    const std::string twoByteAtEnd = std::string(63, 'p') + "\xC3\xA9"; // 65 bytes, the last character cut in two
    // The longest password that fits: 4 for the code, 1 for the length and 64 for the text make
    // 69.
    EXPECT_EQ(Take(sc::encode_set_invitation_password(fits.c_str())).size(), 69u);
    // Both messages that carry a password must refuse it, and with the Value kind, so that a
    // caller can tell a bad argument from a channel failure.
    for (const std::string* password : {&ascii, &twoByteAtEnd}) {
        auto invitation = sc::encode_set_invitation_password(password->c_str());
        ASSERT_FALSE(invitation);
        EXPECT_EQ(invitation.error().kind(), NngChannelErrorKind::Value);
        auto auth = sc::encode_set_auth_info(false, true, password->c_str());
        ASSERT_FALSE(auth);
        EXPECT_EQ(auth.error().kind(), NngChannelErrorKind::Value);
    }
    // Ordinary texts are cut at a character boundary.
    auto name = Take(sc::encode_get_channel_state(twoByteAtEnd.c_str()));
    ASSERT_EQ(name.size(), 69u);
    // Byte 4 is the length of the text. The two-byte character would need bytes 64 and 65, so it
    // is left out whole and 63 remain; a length of 64 would mean that half of it was sent.
    EXPECT_EQ(name[4], 63);
}

// Checks that each field comes back in its own place and type. std::get throws when the decoder
// filled in another body type, so a wrong choice of body fails the test as well.
TEST(ServiceControlMsg, DecodersReadBackWhatTheEncodersWrote)
{
    struct Case {
        std::function<sc::Result<KytNngMessage*>()> encode;
        std::function<void(const sc::ServiceControlRequest&)> check;
    };
    const std::vector<Case> cases = {
        {[] { return sc::encode_update_vaz_state(kVaz); },
         [](const sc::ServiceControlRequest& r) { EXPECT_EQ(std::get<sc::VazStateUpdate>(r.body), kVaz); }},
        {[] { return sc::encode_get_channel_state("KytClipboard"); },
         [](const sc::ServiceControlRequest& r) { EXPECT_EQ(std::get<std::string>(r.body), "KytClipboard"); }},
        {[] { return sc::encode_get_access_control_state(5); },
         [](const sc::ServiceControlRequest& r) { EXPECT_EQ(std::get<uint16_t>(r.body), 5); }},
        {[] { return sc::encode_set_auth_info(true, true, "pw"); },
         [](const sc::ServiceControlRequest& r) {
             EXPECT_EQ(std::get<sc::AuthInfo>(r.body), (sc::AuthInfo{true, true, "pw"}));
         }},
        {[] { return sc::encode_send_access_control_notification(6, 0xBEEF); },
         [](const sc::ServiceControlRequest& r) {
             EXPECT_EQ(std::get<sc::AccessControlNotification>(r.body), (sc::AccessControlNotification{6, 0xBEEF}));
         }},
        {[] { return sc::encode_machine_registration(M::UnregisterMachine, kRegistration); },
         [](const sc::ServiceControlRequest& r) {
             EXPECT_EQ(r.code, M::UnregisterMachine);
             EXPECT_EQ(std::get<sc::MachineRegistration>(r.body), kRegistration);
         }},
        {[] { return sc::encode_is_machine_registered("https://vaz"); },
         [](const sc::ServiceControlRequest& r) { EXPECT_EQ(std::get<std::string>(r.body), "https://vaz"); }},
        {[] { return sc::encode_on_pfp_negotiate("Ann", "let me in"); },
         [](const sc::ServiceControlRequest& r) {
             EXPECT_EQ(std::get<sc::PfpNegotiation>(r.body), (sc::PfpNegotiation{"Ann", "let me in"}));
         }},
        {[] { return sc::encode_enroll_with_token(std::string(1500, 't').c_str(), nullptr); },
         [](const sc::ServiceControlRequest& r) {
             // The token is cut to the 1024 bytes of its field. A null URL comes back as an empty
             // text, so the receiver cannot tell a missing URL from an empty one.
             EXPECT_EQ(std::get<sc::EnrollWithToken>(r.body), (sc::EnrollWithToken{std::string(1024, 't'), ""}));
         }},
        {[] { return sc::encode_enroll_with_id("tid", "https://vaz"); },
         [](const sc::ServiceControlRequest& r) {
             EXPECT_EQ(std::get<sc::EnrollWithId>(r.body), (sc::EnrollWithId{"tid", "https://vaz"}));
         }},
        {[] { return sc::encode_code_only(M::SuspendClient); },
         [](const sc::ServiceControlRequest& r) { EXPECT_EQ(r.code, M::SuspendClient); }},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        const auto bytes = Take(cases[i].encode());
        auto decoded = sc::decode_service_control(bytes.data(), bytes.size());
        // Must stop the test here, because the next line reads the value, which a failed decode
        // does not have.
        ASSERT_TRUE(decoded);
        cases[i].check(decoded.value());
    }
}

TEST(ServiceControlMsg, MalformedServiceControlMessagesAreRefused)
{
    // A valid message of 518 bytes is the base for the two wrong lengths, 517 and 519. Its code
    // stays known, so the length alone is the reason for the refusal.
    const auto pfp = Take(sc::encode_on_pfp_negotiate("n", "t"));
    auto shorter = pfp;
    shorter.pop_back();
    auto longer = pfp;
    longer.push_back(0);
    // For an unknown code, number holds that code; for the other errors it is 0. A null log means
    // that the case makes no demand on the log.
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        NngChannelErrorKind kind;
        uint64_t number;
        const char* log;
    };
    // The code decides first, the length after it. Fewer than 4 bytes cannot give a code, an
    // unknown code is reported as such, and then the length must match that code's layout exactly.
    // Code 19 is one past the last known one, 18.
    const std::vector<Case> cases = {
        {"empty", {}, NngChannelErrorKind::InvalidMessage, 0, "read out of bounds"},
        {"three bytes", Hex("020000"), NngChannelErrorKind::InvalidMessage, 0, "read out of bounds"},
        {"code 0", Hex("00000000"), NngChannelErrorKind::InvalidMessageType, 0, nullptr},
        {"code 19", Hex("13000000"), NngChannelErrorKind::InvalidMessageType, 19, nullptr},
        {"negative code", Hex("010000 80"), NngChannelErrorKind::InvalidMessageType, 0x80000001u, nullptr},
        {"one byte short", shorter, NngChannelErrorKind::InvalidMessage, 0, "invalid message length"},
        {"one byte long", longer, NngChannelErrorKind::InvalidMessage, 0, "invalid message length"},
        {"code alone for a message with fields", Hex("02000000"), NngChannelErrorKind::InvalidMessage, 0,
         "invalid message length"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh capture for each case keeps the warnings of earlier cases out of the count.
        kyt_test::LogCapture log;
        auto decoded = sc::decode_service_control(c.bytes.data(), c.bytes.size());
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error().kind(), c.kind);
        // Compared as 64 bits without a sign: 0x80000001 must stay that value and not be
        // sign-extended to 0xffffffff80000001.
        EXPECT_EQ(decoded.error().number(), c.number);
        if (c.log) {
            EXPECT_EQ(log.Count(KYT_LOG_WARN, c.log), 1);
        }
    }
}

TEST(ServiceControlMsg, TextFieldsFromThePeerAreReadSafely)
{
    // Writes a raw text field into an otherwise valid GetChannelState message, which the encoder
    // itself would not produce. The field must not exceed 65 bytes, the room between offset 4 and
    // the end at 69, because memcpy does not check it.
    auto message = [](const std::string& field) {
        auto bytes = Layout(69, {{0, "02000000"}});
        std::memcpy(bytes.data() + 4, field.data(), field.size());
        return bytes;
    };
    struct Case {
        const char* name;
        std::string field; // length byte and bytes
        std::string text;
    };
    // A bad text does not make the message fail; the field is read as far as it makes sense.
    // Invalid UTF-8 gives an empty text, a NUL ends it, and a length byte of 255 is limited to the
    // 64 bytes that the field has. The sizes are passed explicitly so that std::string keeps bytes
    // after a NUL, and "\x03" stands apart from "abc" because the hex escape would otherwise
    // swallow those letters.
    const std::vector<Case> cases = {
        {"plain", std::string("\x03" "abc", 4), "abc"},
        {"not UTF-8", std::string("\x02\xC3\x28", 3), ""},
        {"cut inside a character", std::string("\x01\xC3\xA9", 3), ""},
        {"a NUL inside", std::string("\x05" "ab\0cd", 6), "ab"},
        {"length byte beyond the field", std::string(65, 'x').replace(0, 1, 1, '\xFF'), std::string(64, 'x')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto bytes = message(c.field);
        auto decoded = sc::decode_service_control(bytes.data(), bytes.size());
        ASSERT_TRUE(decoded);
        EXPECT_EQ(std::get<std::string>(decoded.value().body), c.text);
    }
}

TEST(ServiceControlMsg, BroadcastMessagesDecodeAndBadOnesAreRefused)
{
    const auto channel = Take(sc::encode_broadcast_update_channel_state(77, 3, "KytChat"));
    auto decoded = sc::decode_broadcast(channel.data(), channel.size());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded.value().code, sc::ServiceBroadcastMessage::UpdateChannelState);
    // The process id is kept beside the body, since it is common to the targeted messages and not
    // part of the state they report.
    EXPECT_EQ(decoded.value().processId, 77u);
    EXPECT_EQ(std::get<sc::ChannelStateUpdate>(decoded.value().body), (sc::ChannelStateUpdate{3, "KytChat"}));

    const auto sharer = Take(sc::encode_broadcast_update_sharer_state(9, false, true));
    decoded = sc::decode_broadcast(sharer.data(), sharer.size());
    ASSERT_TRUE(decoded);
    // The flags went in as false and true and come back as the numbers 0 and 1.
    EXPECT_EQ(std::get<sc::SharerStateUpdate>(decoded.value().body), (sc::SharerStateUpdate{0, 1}));

    // 0x0105 has two different bytes, so a value cut to one byte or read in the wrong order would
    // not compare equal.
    const auto access = Take(sc::encode_broadcast_update_access_control_state(9, 2, 0x0105));
    decoded = sc::decode_broadcast(access.data(), access.size());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(std::get<sc::AccessControlStateUpdate>(decoded.value().body), (sc::AccessControlStateUpdate{2, 0x0105}));

    const auto vaz = Take(sc::encode_broadcast_update_vaz_state(kVaz));
    decoded = sc::decode_broadcast(vaz.data(), vaz.size());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(std::get<sc::VazStateUpdate>(decoded.value().body), kVaz);

    // One byte less than the 14 of a sharer state, with code and process id still complete.
    auto sharerShort = sharer;
    sharerShort.pop_back();
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        NngChannelErrorKind kind;
        const char* log;
    };
    // The top bit is part of the code: 3 is unknown while 0x80000003 is the sharer state. The
    // process id is read before the rest, so 4 bytes after the code run out of bounds. Targeted
    // kind 4 comes with a full process id, which leaves the unknown code as the reason for its
    // refusal.
    const std::vector<Case> cases = {
        {"empty", {}, NngChannelErrorKind::InvalidMessage, "read out of bounds"},
        {"global code 3", Hex("03000000"), NngChannelErrorKind::InvalidMessageType, nullptr},
        {"branding with a byte more", Hex("0200000000"), NngChannelErrorKind::InvalidMessage,
         "invalid message length"},
        {"targeted without its process id", Hex("03000080 01020304"), NngChannelErrorKind::InvalidMessage,
         "read out of bounds"},
        {"targeted kind 4", Hex("04000080 0100000000000000"), NngChannelErrorKind::InvalidMessageType, nullptr},
        {"sharer state of 13 bytes", sharerShort, NngChannelErrorKind::InvalidMessage, "invalid message length"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kyt_test::LogCapture log;
        auto bad = sc::decode_broadcast(c.bytes.data(), c.bytes.size());
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error().kind(), c.kind);
        if (c.log) {
            EXPECT_EQ(log.Count(KYT_LOG_WARN, c.log), 1);
        }
    }
}

TEST(ServiceControlMsg, RepliesMustHaveTheirExactLength)
{
    // The same four bytes serve several reads. Being little-endian, 05 00 00 00 gives 5 both as an
    // i32 and, from its first two bytes, as a u16.
    const auto four = Hex("05000000");
    EXPECT_EQ(sc::decode_reply_i32(four.data(), 4).value(), 5);
    EXPECT_FALSE(sc::decode_reply_i32(four.data(), 3));
    EXPECT_EQ(sc::decode_reply_u16(four.data(), 2).value(), 5);
    EXPECT_FALSE(sc::decode_reply_u16(four.data(), 4)); // the error reply is no u16 answer
    // Any byte other than 0 counts as true, not just the 1 that the encoder writes.
    EXPECT_TRUE(sc::decode_reply_bool(Hex("02").data(), 1).value());
    EXPECT_FALSE(sc::decode_reply_bool(Hex("00").data(), 1).value());
    EXPECT_FALSE(sc::decode_reply_bool(four.data(), 4));
    // The result comes first as a signed 32-bit number, then the HTTP status in two bytes:
    // feffffff is -2 and 9301 is 0x0193, or 403.
    const auto broker = Hex("feffffff 9301");
    EXPECT_EQ(sc::decode_broker_reply(broker.data(), 6).value(), (sc::BrokerReply{-2, 403}));
    // Four bytes are the size of the plain error reply, which must not pass for a broker reply
    // with its status missing.
    EXPECT_FALSE(sc::decode_broker_reply(broker.data(), 4));
    // One past the last known code, 4. The next line has a known code but a byte too many.
    EXPECT_FALSE(sc::decode_channel_host_control(Hex("05000000").data(), 4));
    EXPECT_FALSE(sc::decode_channel_host_control(Hex("0200000000").data(), 5));
}

TEST(ServiceControlMsg, BrokerRepliesReadAsSuccessOrTheirFailure)
{
    struct Case {
        M code;
        sc::BrokerReply reply;
        // Holds either a bool or an error. For IsMachineRegistered false is a proper answer, not a
        // failure.
        sc::ServiceControlOutcome outcome;
    };
    // For registering and enrolling, a result of 1 is success whatever the status, so {1, 401} is
    // true. With another result a nonzero status is the error that counts, {5, 500} giving Http
    // 500, and without one the result itself is reported, {-2, 0} giving Peer -2.
    // IsMachineRegistered reads 0 and 1 as its answer and ignores the status, so {0, 403} is
    // false; another result is a peer error.
    const std::vector<Case> cases = {
        {M::RegisterMachine, {1, 200}, true},
        {M::RegisterMachine, {1, 401}, true},
        {M::RegisterMachine, {0, 401}, sc::ServiceControlError::Http(401)},
        {M::RegisterMachine, {0, 0}, sc::ServiceControlError::Peer(0)},
        {M::UnregisterMachine, {-2, 0}, sc::ServiceControlError::Peer(-2)},
        {M::EnrollMachineWithToken, {1, 0}, true},
        {M::EnrollMachineWithId, {5, 500}, sc::ServiceControlError::Http(500)},
        {M::IsMachineRegistered, {0, 0}, false},
        {M::IsMachineRegistered, {1, 0}, true},
        {M::IsMachineRegistered, {2, 0}, sc::ServiceControlError::Peer(2)},
        {M::IsMachineRegistered, {0, 403}, false},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(sc::read_broker_reply(cases[i].code, cases[i].reply), cases[i].outcome);
    }
}

TEST(ServiceControlMsg, ErrorsHaveTheirDisplayTexts)
{
    EXPECT_EQ(sc::ServiceControlError::Peer(-3).to_string(), "The peer returned -3");
    EXPECT_EQ(sc::ServiceControlError::InvalidResponse().to_string(), "The peer returned an invalid response");
    EXPECT_EQ(sc::ServiceControlError::Channel(nng_channel::NngChannelError::Timeout()).to_string(),
              "A channel error occured: The request timed out");
    // The code is printed as an unsigned decimal: 0x80000004 is 2147483652, not a negative number.
    EXPECT_EQ(sc::ServiceControlError::InvalidMessageType(0x80000004u).to_string(), "Invalid message type 2147483652");
    EXPECT_EQ(sc::ServiceControlError::Http(65535).to_string(), "Http error 65535");
    // Name and length are looked up by the numeric code, 13 being 0x0d in the golden bytes. A
    // number outside the table gets a printable name instead of null, so it can go straight into a
    // log line.
    EXPECT_STREQ(sc::service_control_message_name(13), "RegisterMachine");
    EXPECT_STREQ(sc::service_control_message_name(19), "Unknown");
    // Code 17 is EnrollMachineWithToken, and the length agrees with its golden case.
    EXPECT_EQ(sc::service_control_message_length(17), 1159u);
}

// Builds a message from raw bytes, so that malformed requests can be handed to the handler. The
// caller must free it. The length is set before the data pointer is fetched, because that call
// makes the room the bytes are copied into.
KytNngMessage* Message(const std::vector<uint8_t>& bytes)
{
    KytNngMessage* m = KytNngMessage_New();
    KytNngMessage_SetLength(m, static_cast<uint32_t>(bytes.size()));
    // An empty vector may give a null pointer, which memcpy must not get even for zero bytes.
    if (!bytes.empty())
        std::memcpy(KytNngMessage_GetData(m), bytes.data(), bytes.size());
    return m;
}

// Requests from the service that cannot be taken get the error reply; only OnPfpNegotiate is answered.
TEST(ServiceControlMsg, RequestsThatCannotBeTakenGetTheErrorReply)
{
    const auto pfp = Take(sc::encode_on_pfp_negotiate("n", "t"));
    auto pfpShort = pfp;
    // The code at the front survives, so the handler knows the message as OnPfpNegotiate and
    // refuses it for its length, 100 instead of 518.
    pfpShort.resize(100);
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* log;
    };
    // The first case is well formed and decodes, but it is a request that this side does not
    // answer. The others fail in the decoder: too short for a code, an unknown code (0x63 is 99)
    // and a wrong length.
    const std::vector<Case> cases = {
        {"GetChannelState from the service", Take(sc::encode_get_channel_state("KytChat")),
         "unexpected message GetChannelState"},
        {"two bytes", Hex("1000"), "read out of bounds"},
        {"unknown code", Hex("63000000"), "Invalid message type 99"},
        {"OnPfpNegotiate cut short", pfpShort, "invalid message length"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kyt_test::LogCapture log;
        KytNngMessage* request = Message(c.bytes);
        // The handler does not take over the request, so the test frees it, and the reply belongs
        // to the caller. A reply comes back even on failure.
        KytNngMessage* reply = sc::on_service_control_request(request, nullptr);
        KytNngMessage_Free(request);
        ASSERT_NE(reply, nullptr);
        // The error reply is -1 as a 32-bit number, ff ff ff ff. A sender that expects another
        // reply length can tell it from an answer by its size.
        EXPECT_EQ(std::vector<uint8_t>(KytNngMessage_GetData(reply), KytNngMessage_GetData(reply) + KytNngMessage_GetLength(reply)),
                  Hex("ffffffff"));
        KytNngMessage_Free(reply);
        // At least one, since the handler may add a warning of its own to the one from the
        // decoder.
        EXPECT_GE(log.Count(KYT_LOG_WARN, c.log), 1);
    }
    // Without anyone to ask, a well-formed OnPfpNegotiate is answered -1 in 4 bytes as well (nobody answered).
    KytNngMessage* request = Message(pfp);
    KytNngMessage* reply = sc::on_service_control_request(request, nullptr);
    KytNngMessage_Free(request);
    ASSERT_NE(reply, nullptr);
    // The request is complete this time, so the reply comes from the path that asks for an answer.
    // It has the same 4-byte size as the error reply, which means that the length does not tell
    // the two apart.
    EXPECT_EQ(KytNngMessage_GetLength(reply), 4u);
    KytNngMessage_Free(reply);
}

} // namespace
