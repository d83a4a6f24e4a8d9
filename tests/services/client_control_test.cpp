// Client control: the server over a real inproc channel with a recording proxy, the client's requests, the layouts
// on the wire (read back from the bytes the proxy receives), malformed requests and notifications, empty slots, and
// the broker record's JSON.
#include "services/client_control.h"

#include "support/log_capture.h"
#include "support/wait_until.h"
#include "support/wire.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

using kyt_test::LogCapture;
using kyt_test::ToHex;
using kyt_test::WaitUntil;
using namespace std::chrono_literals;

// What the application's side saw and what it answers.
struct Recorder {
    // Guards calls and the two request strings while the handlers write them. The tests read the
    // strings without it, but only once the request's reply is back.
    std::mutex m;
    std::vector<uint32_t> calls; // slot numbers in the order called
    std::string startRequest;    // the bytes of the last SessionStart
    std::string stopRequest;     // the bytes of the last SessionStop
    // Answers.
    uint32_t vazState = 3;
    std::string vazId = "peer-1";
    std::string vazUrl = "wss://broker.example";
    int32_t startResult = 1;
    // Sixteen different bytes, so one that is lost or moved on the way back makes the comparison
    // with the returned id fail.
    KytGuid startId{0x00112233, 0x4455, 0x6677, {0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}};
    int32_t terminateResult = 1;
    int32_t stopResult = 1;

    // Each handler reports here first, before it takes m for writes of its own.
    void Called(uint32_t slot)
    {
        std::lock_guard g(m);
        calls.push_back(slot);
    }
    // Returns a copy made under the lock, so a test can poll and compare while a handler appends.
    std::vector<uint32_t> Calls()
    {
        std::lock_guard g(m);
        return calls;
    }
};

// SetUp stores the Recorder's address in owner; the cast is valid only for a proxy filled that
// way.
Recorder* Of(KytClientControlProxy* p)
{
    return static_cast<Recorder*>(p->owner);
}

// Writes v lowest byte first, whatever the host's byte order and the alignment of p: 3 becomes 03
// 00 00 00. The cast to unsigned comes before the shift, so -1 goes out as FF FF FF FF.
void PutI32(uint8_t* p, int32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i));
}

// The argument is the reply buffer itself. It takes the result, the state and two texts, each a
// length byte plus its capacity: 4 + 4 + 65 + 129 = 202 bytes. The state goes out unchecked, so a
// test can send numbers the client does not know.
int32_t GetVazInfo(KytClientControlProxy* p, void* argument)
{
    Recorder* r = Of(p);
    r->Called(1);
    auto* reply = static_cast<uint8_t*>(argument);
    PutI32(reply, 1);
    PutI32(reply + KYT_CC_VAZ_INFO_STATE, static_cast<int32_t>(r->vazState));
    KytClientControl_WriteText(reply, KYT_CC_VAZ_INFO_ID, 64, r->vazId.c_str());
    KytClientControl_WriteText(reply, KYT_CC_VAZ_INFO_URL, 128, r->vazUrl.c_str());
    return 1;
}

int32_t ClientTerminate(KytClientControlProxy* p, void*)
{
    Of(p)->Called(2);
    return Of(p)->terminateResult;
}

// The argument pairs the request with a reply buffer. A refusal is told through the reply: when
// startResult is not 1 the buffer stays as it came, while the handler still returns 1.
int32_t SessionStart(KytClientControlProxy* p, void* argument)
{
    Recorder* r = Of(p);
    r->Called(3);
    auto* a = static_cast<KytClientControlSessionStart*>(argument);
    {
        std::lock_guard g(r->m);
        // The explicit length keeps the zero bytes between the texts, and the copy outlives the
        // call.
        r->startRequest.assign(reinterpret_cast<const char*>(a->request), KYT_CC_SESSION_START_SIZE);
    }
    if (r->startResult == 1) {
        PutI32(a->reply, 1);
        KytClientControl_WriteGuid(a->reply + KYT_CC_START_REPLY_ID, &r->startId);
    }
    return 1;
}

int32_t SessionStop(KytClientControlProxy* p, void* argument)
{
    Recorder* r = Of(p);
    r->Called(4);
    // Called has released m by now. A std::mutex is not recursive, so Called must not run under
    // this lock.
    std::lock_guard g(r->m);
    r->stopRequest.assign(static_cast<const char*>(argument), KYT_CC_SESSION_STOP_SIZE);
    return r->stopResult;
}

int32_t SharerSuspend(KytClientControlProxy* p, void*)
{
    Of(p)->Called(5);
    return 1;
}

class ClientControl : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The slots follow the message codes 1 to 7. The last two, SharerResume and
        // SharerDisconnect, stay null for the tests of empty slots.
        proxy_ = KytClientControlProxy{&recorder_, &GetVazInfo, &ClientTerminate, &SessionStart, &SessionStop,
                                       &SharerSuspend, nullptr, nullptr};
        server_ = KytClientControlServer_New(&proxy_);
        ASSERT_NE(server_, nullptr);
        // The server has to listen before the client starts, because a client's start fails when
        // there is no server.
        ASSERT_EQ(KytIpcChannel_Start(server_), 1);
        auto c = client_control::client::connect();
        ASSERT_TRUE(c);
        client_ = c.value();
        ASSERT_EQ(KytNngChannel_Start(client_), 1);
    }
    void TearDown() override
    {
        // Both channels go before the members are destroyed: the server was given the address of
        // proxy_, which in turn points to recorder_.
        KytNngChannel_Free(client_);
        KytIpcChannel_Free(server_);
    }

    // A request of these bytes; the reply's bytes in hex, or "" when the request failed.
    std::string Raw(const std::vector<uint8_t>& bytes)
    {
        KytNngMessage* m = KytNngMessage_New();
        nng_channel::NngMessageWriter w(m);
        EXPECT_TRUE(w.write_bytes(bytes.data(), bytes.size()));
        auto reply = nng_channel::send_request(client_, m, 5000);
        if (!reply)
            return "";
        std::string hex = ToHex(KytNngMessage_GetData(reply.value()), KytNngMessage_GetLength(reply.value()));
        KytNngMessage_Free(reply.value());
        // An empty reply gets a text of its own, since "" already means a failed request.
        return hex.empty() ? "(empty)" : hex;
    }
    void Notify(const std::vector<uint8_t>& bytes)
    {
        KytNngMessage* m = KytNngMessage_New();
        nng_channel::NngMessageWriter w(m);
        EXPECT_TRUE(w.write_bytes(bytes.data(), bytes.size()));
        // The client's sends do not block: one the server cannot take yet is sent again.
        const bool sent = WaitUntil([&] { return KytNngChannel_SendNotification(client_, m) == 1; }, 10s);
        // A sent message belongs to the channel, while one that could not be sent is still ours.
        // It is freed before the ASSERT below, which leaves the function on failure.
        if (!sent)
            KytNngMessage_Free(m);
        ASSERT_TRUE(sent);
    }
    // Builds a message of the given length that starts with the code, lowest byte first, and is
    // zero behind it: Code(4, 19) is 04 00 00 00 and 15 zero bytes. The second loop condition
    // keeps lengths below 4 in bounds.
    static std::vector<uint8_t> Code(uint32_t code, size_t length = 4)
    {
        std::vector<uint8_t> b(length, 0);
        for (int i = 0; i < 4 && i < static_cast<int>(length); ++i)
            b[i] = static_cast<uint8_t>(code >> (8 * i));
        return b;
    }

    Recorder recorder_;
    KytClientControlProxy proxy_{};
    KytIpcChannel* server_ = nullptr;
    KytNngChannel* client_ = nullptr;
};

TEST_F(ClientControl, VazInfoReportsTheStateByName)
{
    // The table covers both ends of the known states and the first number past them, 9. 0xFFFFFFFF
    // travels as the signed value -1 and has to be refused as well.
    struct Case {
        uint32_t state;
        const char* name; // nullptr: the request fails with Value
    } cases[] = {{0, "Initial"}, {3, "Connected"}, {7, "Failure"}, {8, "Final"}, {9, nullptr}, {0xFFFFFFFF, nullptr}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        // Changed between requests, while no handler runs, because GetVazInfo reads it without the
        // lock.
        recorder_.vazState = c.state;
        auto info = client_control::client::get_vaz_info(client_);
        if (!c.name) {
            ASSERT_FALSE(info);
            EXPECT_EQ(info.error().kind(), nng_channel::NngChannelErrorKind::Value);
            continue;
        }
        ASSERT_TRUE(info) << info.error().to_string();
        EXPECT_EQ(info.value().vazState, c.name);
        EXPECT_EQ(info.value().vazId, "peer-1");
        EXPECT_EQ(info.value().vazUrl, "wss://broker.example");
    }
}

TEST_F(ClientControl, SessionStartLaysOutItsTextsAndReturnsTheId)
{
    struct Case {
        const char* name;
        std::string target, username, password;
        std::string sentTarget, sentUsername; // as the proxy reads them back
    } cases[] = {
        {"plain", "host:4489", "", "secret", "host:4489", ""},
        {"with a user", "10.0.0.1", "a b", "pw", "10.0.0.1", "a b"},
        // A length byte counts at most 255: the first 255 bytes of a 300-byte target travel.
        {"long target", std::string(300, 't'), "", "", std::string(255, 't'), ""},
        {"long user name", "h", std::string(80, 'u'), "", "h", std::string(64, 'u')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto id = client_control::client::session_start(client_, c.target, c.username, c.password);
        ASSERT_TRUE(id) << id.error().to_string();
        EXPECT_TRUE(KytGuid_IsEqual(&id.value(), &recorder_.startId));
        const auto* b = reinterpret_cast<const uint8_t*>(recorder_.startRequest.data());
        // The length is the code plus three texts, each a length byte and its capacity: 4 + 257 +
        // 65 + 65 = 391.
        ASSERT_EQ(recorder_.startRequest.size(), 391u);
        EXPECT_EQ(ToHex(b, 4), "03000000");
        // This is 9 for "host:4489" and 255 for the 300-byte target. The zero-fill check below
        // starts behind that many text bytes and ends where the user name's field begins.
        EXPECT_EQ(b[KYT_CC_START_TARGET], c.sentTarget.size());
        EXPECT_EQ(b[KYT_CC_START_USERNAME], c.sentUsername.size()); // 0 for no user name
        EXPECT_EQ(b[KYT_CC_START_PASSWORD], c.password.size());
        EXPECT_EQ(KytClientControl_ReadText(b, KYT_CC_START_TARGET, 256), c.sentTarget);
        EXPECT_EQ(KytClientControl_ReadText(b, KYT_CC_START_USERNAME, 64), c.sentUsername);
        EXPECT_EQ(KytClientControl_ReadText(b, KYT_CC_START_PASSWORD, 64), c.password);
        // Zero fill behind each text.
        for (uint32_t i = KYT_CC_START_TARGET + 1 + b[KYT_CC_START_TARGET]; i < KYT_CC_START_USERNAME; ++i)
            ASSERT_EQ(b[i], 0) << i;
    }
}

TEST_F(ClientControl, SessionStartFailures)
{
    // The application did not start the session: the result stays -1.
    recorder_.startResult = -1;
    // The reply itself arrives whole here. The client turns its result, which is not 1, into
    // InvalidMessage.
    auto refused = client_control::client::session_start(client_, "host", "", "pw");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), nng_channel::NngChannelErrorKind::InvalidMessage);
    // A password is never cut: one that does not fit is refused before anything is sent.
    recorder_.startResult = 1;
    // The refused start above did reach the proxy and was recorded, so the check compares with
    // this count and not with zero.
    const size_t before = recorder_.Calls().size();
    // 65 bytes is one more than the field holds. The second password is built with an explicit
    // length to keep its zero byte, where a reader of the field would stop after "a".
    for (const std::string& password : {std::string(65, 'p'), std::string("a\0b", 3)}) {
        auto tooLong = client_control::client::session_start(client_, "host", "", password);
        ASSERT_FALSE(tooLong);
        EXPECT_EQ(tooLong.error().kind(), nng_channel::NngChannelErrorKind::Value);
    }
    EXPECT_EQ(recorder_.Calls().size(), before);
    // Exactly 64 bytes still fit, which fixes the limit from the other side.
    EXPECT_TRUE(client_control::client::session_start(client_, "host", "", std::string(64, 'p')));
}

TEST_F(ClientControl, SessionStopSendsTheIdInGuidLayout)
{
    KytGuid id{};
    ASSERT_TRUE(KytGuid_StrToBin("00112233-4455-6677-8899-aabbccddeeff", &id));
    recorder_.stopResult = -1; // any 4-byte reply is success for the client
    ASSERT_TRUE(client_control::client::session_stop(client_, id));
    const auto* b = reinterpret_cast<const uint8_t*>(recorder_.stopRequest.data());
    // The first three GUID fields are stored lowest byte first, so 00112233 becomes 33 22 11 00,
    // and the last eight bytes keep their written order. With the 4-byte code in front that makes
    // 20 bytes.
    EXPECT_EQ(ToHex(b, 20), "04000000" "33221100" "5544" "7766" "8899AABBCCDDEEFF");
    KytGuid back{};
    KytClientControl_ReadGuid(b + 4, &back);
    EXPECT_TRUE(KytGuid_IsEqual(&back, &id));
    EXPECT_TRUE(client_control::client::client_terminate(client_));
    EXPECT_EQ(recorder_.Calls(), (std::vector<uint32_t>{4, 2}));
}

TEST_F(ClientControl, MalformedRequestsGetTheErrorReply)
{
    LogCapture log;
    auto start390 = Code(3, 390);
    // The lengths sit right beside the valid ones: 390 and 392 around a start's 391, and 19 just
    // below a stop's 20.
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        std::string reply;
        const char* logged;
    } cases[] = {
        {"short", {1, 0, 0}, "FFFFFFFF", "read out of bounds"},
        {"code 0", Code(0), "FFFFFFFF", "Invalid message type 0"},
        {"code 8", Code(8), "FFFFFFFF", "Invalid message type 8"},
        {"start of 390", start390, "FFFFFFFF", "invalid message length"},
        {"start of 392", Code(3, 392), "FFFFFFFF", "invalid message length"},
        {"stop of 19", Code(4, 19), "FFFFFFFF", "invalid message length"},
        // Notifications sent as requests get an empty reply, whether or not their slot is filled.
        {"resume as request", Code(6), "(empty)", "unexpected message SharerResume"},
        {"suspend as request", Code(5), "(empty)", "unexpected message SharerSuspend"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, a line logged for an earlier case could satisfy a later one, as several
        // cases expect the same text.
        log.Clear();
        // The log is searched as soon as the reply is back, so the server has to write its line
        // before it answers.
        EXPECT_EQ(Raw(c.bytes), c.reply);
        bool found = false;
        for (const auto& r : log.Records())
            found = found || r.text.find(c.logged) != std::string::npos;
        EXPECT_TRUE(found) << c.logged;
    }
    // SharerSuspend has a filled slot, yet even that request must not have reached it.
    EXPECT_TRUE(recorder_.Calls().empty());
}

TEST_F(ClientControl, NotificationsCallOnlyFilledSlots)
{
    LogCapture log;
    // The order matters: the one message with a filled slot goes last, so its call shows that the
    // server has got past the others.
    Notify(Code(1));    // GetVazInfo as a notification: logged and dropped
    Notify({7, 0});     // too short
    Notify(Code(6));    // SharerResume: its slot is empty, nothing is called
    Notify(Code(7));    // SharerDisconnect: empty too
    Notify(Code(5));    // SharerSuspend: called
    // A notification has no reply to wait for, so the test polls the recorder.
    ASSERT_TRUE(WaitUntil([&] { return !recorder_.Calls().empty(); }, 10s));
    EXPECT_EQ(recorder_.Calls(), (std::vector<uint32_t>{5}));
    int unexpected = 0;
    // Each matching record adds 1, so a notification that was logged twice would fail the check
    // too.
    for (const auto& r : log.Records())
        unexpected += r.text.find("unexpected message GetVazInfo") != std::string::npos;
    EXPECT_EQ(unexpected, 1);
}

TEST(ClientControlEmpty, EmptySlotsAreNeverCalled)
{
    // Value initialisation makes each slot null, and owner as well.
    KytClientControlProxy proxy{};
    KytIpcChannel* server = KytClientControlServer_New(&proxy);
    ASSERT_NE(server, nullptr);
    ASSERT_EQ(KytIpcChannel_Start(server), 1);
    auto c = client_control::client::connect();
    ASSERT_TRUE(c);
    ASSERT_EQ(KytNngChannel_Start(c.value()), 1);
    EXPECT_FALSE(client_control::client::get_vaz_info(c.value())); // the error reply: 4 bytes, not 202
    EXPECT_FALSE(client_control::client::session_start(c.value(), "h", "", ""));
    // The error reply is 4 bytes too: a client takes any 4-byte reply to these as done.
    EXPECT_TRUE(client_control::client::client_terminate(c.value()));
    KytNngChannel_Free(c.value());
    KytIpcChannel_Free(server);
}

TEST(ClientControlEmpty, NoServerMeansTheClientCannotStart)
{
    EXPECT_EQ(KytClientControlServer_New(nullptr), nullptr);
    // connect only prepares the channel. The missing server shows at the start, and the channel
    // must be freed even though that failed.
    auto c = client_control::client::connect();
    ASSERT_TRUE(c);
    EXPECT_NE(KytNngChannel_Start(c.value()), 1);
    KytNngChannel_Free(c.value());
}

TEST(ClientControlRecord, VazInfoJson)
{
    struct Case {
        client_control::VazInfo info;
        const char* json;
    } cases[] = {
        {{"id", "wss://b", "Connected"}, R"({"vazId":"id","vazUrl":"wss://b","vazState":"Connected"})"},
        {{"", "", "Initial"}, R"({"vazId":"","vazUrl":"","vazState":"Initial"})"},
        {{"a\"b\\c", "x\ny", "Final"}, R"({"vazId":"a\"b\\c","vazUrl":"x\ny","vazState":"Final"})"},
    };
    for (const auto& c : cases) {
        // The text already in out has to survive, because write_vaz_info appends to it.
        std::string out = "prefix:";
        client_control::write_vaz_info(c.info, out);
        EXPECT_EQ(out, std::string("prefix:") + c.json);
    }
}

TEST(ClientControlRecord, FixedTextFields)
{
    // One length byte, 64 bytes of text and 8 guard bytes. The 0xAA fill makes both the zero fill
    // inside the field and any write behind it visible: index 64 is the field's last byte, 65 the
    // first guard byte.
    uint8_t layout[1 + 64 + 8];
    std::memset(layout, 0xAA, sizeof layout);
    KytClientControl_WriteText(layout, 0, 64, "abc");
    EXPECT_EQ(layout[0], 3);
    EXPECT_EQ(layout[4], 0);
    EXPECT_EQ(layout[64], 0);
    EXPECT_EQ(layout[65], 0xAA); // nothing written past the field
    EXPECT_EQ(KytClientControl_ReadText(layout, 0, 64), "abc");
    // A length byte beyond the capacity reads the capacity; a zero byte ends the text; ill-formed text is empty.
    layout[0] = 200;
    // 200 is cut to the capacity of 64, and the zero at index 4 then ends the text after "abc".
    EXPECT_EQ(KytClientControl_ReadText(layout, 0, 64), "abc");
    // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is not a continuation byte.
    const uint8_t bad[] = {2, 0xC3, 0x28};
    EXPECT_EQ(KytClientControl_ReadText(bad, 0, 2), "");
    EXPECT_STREQ(KytClientControl_GetMessageName(4), "SessionStop");
    EXPECT_STREQ(KytClientControl_GetMessageName(9), "Unknown");
}

} // namespace
