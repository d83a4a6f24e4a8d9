// The shared session core: the framed receive in both header forms, the protocol's body cap, the class and state
// rules of the receive step, STATUS, state names, the access-control reactions and the connection counters.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "utils/app.h"
#include "core/analytics.h"
#include "core/settings.h"
#include "core/input.h"
#include "core/proto.h"
#include "core/proto_control.h"
#include "core/proto_display.h"
#include "rtc/transport.h"
#include "session/access_control.h"
#include "session/shared.h"
#include "session/sharee.h"
#include "session/sharing.h"
#include "session_fixture.h"
#include "sharer_script.h"
#include "support/log_capture.h"
#include "utils/log.h"

namespace {

using kyt_test::Bytes;

// Hands back the transport's own result; the tests take a value above 0 as sent.
int SendRaw(KytTransport* peer, const Bytes& bytes)
{
    return KytTransport_Send(peer, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

// Waits until the viewer's transport holds at least n bytes.
bool Buffered(KytSharee* sharee, size_t n)
{
    // Sending on one socket does not mean the bytes have reached the other yet. Tests wait here
    // first, so that the receive step that follows sees the bytes they meant it to see.
    return KytTransport_WaitData(KytSharee_GetShared(sharee)->transport, n, 10000) == 1;
}

// Each test gets its own viewer in the Handshake state, with the test itself playing the sharer
// through peer_. The shared_ pointer is taken from sharee_ and is not freed separately, so it must
// not be used once sharee_ is gone. The peer transport has its own lifetime and is freed on its
// own.
class SharedCore : public ::testing::Test {
protected:
    void SetUp() override
    {
        sharee_ = kyt_test::ShareeInState(KYT_SHARED_STATE_HANDSHAKE, &peer_);
        // A fatal failure in SetUp makes googletest skip the test body, so the bodies can use
        // sharee_ without a check of their own.
        ASSERT_NE(sharee_, nullptr);
        shared_ = KytSharee_GetShared(sharee_);
    }
    void TearDown() override
    {
        KytSharee_Free(sharee_);
        KytTransport_Free(peer_);
    }
    KytSharee* sharee_ = nullptr;
    KytShared* shared_ = nullptr;
    KytTransport* peer_ = nullptr;
};

TEST_F(SharedCore, RecvMsgReadsBothHeaderForms)
{
    // 02 00 05 80: the 4-byte form, body 2, type 5, flags 0x80.
    ASSERT_GT(SendRaw(peer_, {0x02, 0x00, 0x05, 0x80, 0xAA, 0xBB}), 0);
    ASSERT_TRUE(Buffered(sharee_, 6));
    KytProtoHeader header{};
    ASSERT_EQ(KytShared_RecvMsg(shared_, &header), 1);
    EXPECT_EQ(header.headerSize, 4);
    EXPECT_EQ(header.bodySize, 2u);
    EXPECT_EQ(header.type, 5);
    EXPECT_EQ(header.flags, 0x80);
    EXPECT_EQ(header.messageLength, 6u);
    EXPECT_EQ(header.body[0], 0xAA);
    // RecvMsg leaves the message in the transport's buffer, which is why header.body can still be
    // read above. Moving on by messageLength, here 4 + 2 = 6 bytes, is the caller's task; without
    // it the next RecvMsg would start on the same message again.
    ASSERT_EQ(KytTransport_SeekData(shared_->transport, header.messageLength), 1);

    // 00 00 01 00: the 6-byte form with a body of 65536 bytes; flags and type are the fifth and sixth bytes.
    Bytes longForm = {0x00, 0x00, 0x01, 0x00, 0x01, 0x07};
    // The size bytes 00 00 01 00 are little-endian, 0x00010000 = 65536, one more than the two size
    // bytes of the short form can hold. The filler 0x5A lets the check of body[65535] prove that
    // the body was received to its last byte.
    longForm.resize(6 + 65536, 0x5A);
    ASSERT_GT(SendRaw(peer_, longForm), 0);
    ASSERT_EQ(KytShared_RecvMsg(shared_, &header), 1);
    EXPECT_EQ(header.headerSize, 6);
    EXPECT_EQ(header.bodySize, 65536u);
    EXPECT_EQ(header.flags, 0x01);
    EXPECT_EQ(header.type, 0x07);
    EXPECT_EQ(header.body[65535], 0x5A);
}

// A short header needs four bytes, so three give 0, meaning no message yet, and not an error. The
// second send supplies the flags 0x80 and the two body bytes that the size 02 00 announced, which
// makes 4 + 2 = 6.
TEST_F(SharedCore, ThreeBytesAreNotYetAMessage)
{
    ASSERT_GT(SendRaw(peer_, {0x02, 0x00, 0x05}), 0);
    ASSERT_TRUE(Buffered(sharee_, 3));
    KytProtoHeader header{};
    EXPECT_EQ(KytShared_RecvMsg(shared_, &header), 0);
    EXPECT_EQ(KytSharee_CheckEventHandles(sharee_), 1) << "the viewer goes on waiting";
    ASSERT_GT(SendRaw(peer_, {0x80, 0x01, 0x02}), 0);
    ASSERT_TRUE(Buffered(sharee_, 6));
    EXPECT_EQ(KytShared_RecvMsg(shared_, &header), 1) << "nothing was consumed: the bytes complete the message";
    EXPECT_EQ(header.messageLength, 6u);
}

// The header is complete and announces a body of 0x0010 = 16 bytes, but only one follows. Unlike
// an incomplete header, which gives 0, this makes the step wait for the rest and then fail with
// -1. The receive timeout is shortened so that the test does not sit through the usual one.
TEST_F(SharedCore, BodyThatDoesNotCompleteFailsTheStep)
{
    KytShared_SetReceiveTimeout(shared_, 200);
    ASSERT_GT(SendRaw(peer_, {0x10, 0x00, 0x00, 0x80, 0x01}), 0);
    ASSERT_TRUE(Buffered(sharee_, 5));
    EXPECT_EQ(KytSharee_CheckEventHandles(sharee_), -1);
}

// A peer that is not authenticated yet may announce at most the protocol's body cap, even when it sends the bytes:
// the transport alone would buffer a little more than the cap.
TEST_F(SharedCore, BodyAboveTheProtocolCapIsRefused)
{
    const uint32_t body = KYT_PROTO_MAX_BODY_SIZE + 1;
    // If the whole message reached the transport's own limit, the transport could be what refuses
    // it, and the test would say nothing about the protocol's cap.
    ASSERT_LT(6u + body, KYT_TRANSPORT_MAX_RECEIVE_SIZE) << "the case must lie between the two limits";
    Bytes message(6 + body, 0);
    // Copies the size in the host's byte order, which matches the wire only on a little-endian
    // machine. Byte 4, the flags, stays 0 and byte 5 is the type, as in the 6-byte form.
    std::memcpy(message.data(), &body, 4);
    message[5] = KYT_UPDATE_MSG;
    // A message this large can fill the socket buffers and block the sender while the viewer
    // refuses to read it, so it is sent from a second thread. The thread refers to message, which
    // must therefore live until the join.
    std::thread sender([&] { SendRaw(peer_, message); });
    ASSERT_TRUE(Buffered(sharee_, 4));
    KytProtoHeader header{};
    kyt_test::LogCapture log;
    EXPECT_EQ(KytShared_RecvMsg(shared_, &header), -1);
    // The result -1 alone could also come from a broken connection; the warning shows that the
    // size check was the reason.
    EXPECT_EQ(log.Count(KYT_LOG_WARN, "above the limit"), 1);
    // Disconnecting both ends releases a sender that is still blocked in its send. The join would
    // otherwise be able to hang.
    KytTransport_Disconnect(shared_->transport);
    KytTransport_Disconnect(peer_);
    sender.join();
}

// One row of the receive step table. The result and the state after it are separate expectations,
// because a step can fail without changing the state.
struct StepCase {
    const char* name;
    uint32_t state;
    Bytes message;
    int result;
    uint32_t stateAfter;
};

// The lambda writes only the message body; Frame is given the type and returns the complete bytes
// to send.
Bytes Handshake()
{
    KytProtoHandshakeMsg msg{};
    KytProto_InitHandshakeMsg(&msg, 0, 0);
    return kyt_test::Frame(KYT_HANDSHAKE_MSG, [&](KytStream* s) { return KytProto_WriteHandshakeMsg(s, &msg); });
}

Bytes Negotiate()
{
    KytProtoNegotiateMsg msg{};
    msg.flags = 1;
    msg.count = 1;
    msg.types[0] = 2;
    return kyt_test::Frame(KYT_NEGOTIATE_MSG, [&](KytStream* s) { return KytProto_WriteNegotiateMsg(s, &msg); });
}

// For a response the word carries the verdict: the cases below use 0 for granted and 0x8000 for
// refused.
Bytes Associate(uint8_t subtype, uint16_t word)
{
    KytProtoAssociateMsg msg{};
    msg.subtype = subtype;
    msg.association = word;
    return kyt_test::Frame(KYT_ASSOCIATE_MSG, [&](KytStream* s) { return KytProto_WriteAssociateMsg(s, &msg); });
}

// Each case: one message in one state; the step's result and the state after it, and the message is consumed.
TEST_F(SharedCore, ReceiveStepRules)
{
    // Result and state vary independently. An unreadable STATUS gives -1 and stays in Active, a
    // fatal one gives -1 and moves to Final, and TERMINATE gives 1 although it moves to Final too.
    // The raw rows use the short header: 01 00 02 81 00 is a one-byte body of type 2 with flags
    // 0x81, and 00 00 02 85 has no body and flags 0x85.
    const StepCase cases[] = {
        {"HANDSHAKE in Active is skipped", KYT_SHARED_STATE_ACTIVE, Handshake(), 1, KYT_SHARED_STATE_ACTIVE},
        {"NEGOTIATE in Handshake is skipped", KYT_SHARED_STATE_HANDSHAKE, Negotiate(), 1, KYT_SHARED_STATE_HANDSHAKE},
        {"channel data in Channels is skipped",
         KYT_SHARED_STATE_CHANNELS,
         {0x01, 0x00, 0x02, 0x81, 0x00},
         1,
         KYT_SHARED_STATE_CHANNELS},
        {"an unknown class is skipped", KYT_SHARED_STATE_ACTIVE, {0x00, 0x00, 0x02, 0x85}, 1, KYT_SHARED_STATE_ACTIVE},
        {"a SYSTEM body that does not read",
         KYT_SHARED_STATE_ACTIVE,
         {0x01, 0x00, KYT_SYSTEM_MSG, 0x80, 0x02},
         1,
         KYT_SHARED_STATE_ACTIVE},
        {"an informational STATUS", KYT_SHARED_STATE_ACTIVE, kyt_test::StatusMessage(KSTATUS_DISCONNECT_BY_REMOTE_USER),
         1, KYT_SHARED_STATE_ACTIVE},
        {"a fatal STATUS", KYT_SHARED_STATE_CHANNELS, kyt_test::StatusMessage(0xC0010001), -1, KYT_SHARED_STATE_FINAL},
        {"a STATUS that does not read",
         KYT_SHARED_STATE_ACTIVE,
         {0x01, 0x00, KYT_STATUS_MSG, 0x80, 0x00},
         -1,
         KYT_SHARED_STATE_ACTIVE},
        {"ASSOCIATE request arriving at the viewer", KYT_SHARED_STATE_ASSOCIATE, Associate(KYT_ASSOCIATE_REQUEST, 0),
         -1, KYT_SHARED_STATE_ASSOCIATE},
        {"association refused", KYT_SHARED_STATE_ASSOCIATE, Associate(KYT_ASSOCIATE_RESPONSE, 0x8000), -1,
         KYT_SHARED_STATE_ASSOCIATE},
        {"association granted", KYT_SHARED_STATE_ASSOCIATE, Associate(KYT_ASSOCIATE_RESPONSE, 0), 1,
         KYT_SHARED_STATE_CAPABILITIES},
        {"TERMINATE in Negotiate", KYT_SHARED_STATE_NEGOTIATE, kyt_test::TerminateMessage(0x10004), 1,
         KYT_SHARED_STATE_FINAL},
    };
    for (const StepCase& c : cases) {
        SCOPED_TRACE(c.name);
        KytTransport* peer = nullptr;
        // Every row gets a new session, since the state or stop event left by one row would
        // distort the next.
        KytSharee* sharee = kyt_test::ShareeInState(c.state, &peer);
        ASSERT_NE(sharee, nullptr);
        ASSERT_GT(SendRaw(peer, c.message), 0);
        ASSERT_TRUE(Buffered(sharee, c.message.size()));
        EXPECT_EQ(KytSharee_CheckEventHandles(sharee), c.result);
        EXPECT_EQ(KytSharee_GetState(sharee), c.stateAfter);
        // A wait for one byte with a timeout of 0 is a poll. The result 0 shows that the message
        // has left the buffer, and this is checked for the failing rows as well.
        EXPECT_EQ(KytTransport_WaitData(KytSharee_GetShared(sharee)->transport, 1, 0), 0) << "consumed";
        // Reaching Final has to go together with the stop event.
        if (c.stateAfter == KYT_SHARED_STATE_FINAL) {
            EXPECT_TRUE(kyt_event_is_set(KytSharee_GetShared(sharee)->stopEvent));
        }
        KytSharee_Free(sharee);
        KytTransport_Free(peer);
    }
}

// An informational STATUS is recorded but leaves the session running, so the stop event stays
// clear. The TERMINATE that follows replaces the recorded code with its own and ends the session.
// Both steps return 1, so the status and the state are what tell them apart.
TEST_F(SharedCore, StatusCodesBecomeTheSessionStatus)
{
    KytSharee_TransitionToState(sharee_, KYT_SHARED_STATE_ACTIVE);
    ASSERT_GT(SendRaw(peer_, kyt_test::StatusMessage(KSTATUS_DISCONNECT_BY_REMOTE_USER)), 0);
    ASSERT_TRUE(Buffered(sharee_, 8));
    EXPECT_EQ(KytSharee_CheckEventHandles(sharee_), 1);
    EXPECT_EQ(KytSharee_GetStatus(sharee_), KSTATUS_DISCONNECT_BY_REMOTE_USER);
    EXPECT_FALSE(kyt_event_is_set(shared_->stopEvent));
    ASSERT_GT(SendRaw(peer_, kyt_test::TerminateMessage(KSTATUS_DISCONNECT_SYSTEM_REBOOT)), 0);
    ASSERT_TRUE(Buffered(sharee_, 12));
    EXPECT_EQ(KytSharee_CheckEventHandles(sharee_), 1);
    EXPECT_EQ(KytSharee_GetStatus(sharee_), KSTATUS_DISCONNECT_SYSTEM_REBOOT);
    EXPECT_EQ(KytSharee_GetState(sharee_), KYT_SHARED_STATE_FINAL);
}

// The value 9 lies just past the last state and must still give a printable name. A null session
// counts as Final, and counting a connection on it gives 0 where a real session gives 1.
TEST(SharedStates, NamesAndNullSession)
{
    const struct {
        uint32_t state;
        const char* name;
    } cases[] = {{0, "Initial"},      {1, "Handshake"}, {2, "Negotiate"}, {3, "Authenticate"}, {4, "Associate"},
                 {5, "Capabilities"}, {6, "Channels"},  {7, "Active"},    {8, "Final"},        {9, "Unknown"}};
    for (const auto& c : cases)
        EXPECT_STREQ(KytShared_GetStateName(c.state), c.name);
    EXPECT_EQ(KytShared_GetState(nullptr), KYT_SHARED_STATE_FINAL);
    EXPECT_EQ(KytShared_CountConnection(nullptr, true), 0);
}

// Each counted connection is one timed telemetry event keyed by the connection id: a start, no second start, a stop
// with its duration. (Telemetry off: the front end still sees the events, nothing is sent.)
TEST_F(SharedCore, CountedConnectionsAreTimedTelemetryEvents)
{
    struct Seen {
        std::vector<std::string> events;
    } seen;
    KytSettings* settings = KytSettings_New(0, nullptr);
    ASSERT_NE(settings, nullptr);
    KytSettings_SetAnalyticsEnabled(settings, false);
    KytAnalytics_Init(settings);
    // The lambda captures nothing, so it reaches the list through the context pointer. That
    // pointer refers to a local variable, which is why the observer is removed again before the
    // test ends.
    KytAnalytics_SetObserver(
        [](void* context, const char* collection, const KytAnalyticsParameterList* list) {
            std::string line = collection;
            for (const char* key : {"event_type", "event_type_ex", "event_info.server", "timed_event.id"}) {
                // A missing parameter is written as a dash, so an absent value shows up in the
                // compared text instead of shifting the others.
                const char* value = KytAnalyticsParameterList_Find(list, key);
                line += std::string(" ") + (value ? value : "-");
            }
            // The duration differs from run to run, so only its presence is recorded.
            line += KytAnalyticsParameterList_Find(list, "timed_event.duration_ms") ? " timed" : "";
            static_cast<Seen*>(context)->events.push_back(line);
        },
        &seen);
    // The id has to be in place before the first count, because the start and stop events are both
    // expected to carry it.
    KytGuid_Generate(&shared_->connectionId);
    char id[KYT_GUID_STRING_LENGTH + 1] = {};
    KytGuid_BinToStr(&shared_->connectionId, id, 0);
    EXPECT_EQ(KytShared_CountConnection(shared_, true), 1);
    // The repeated call also returns 1, so the return value does not reveal that it was ignored.
    // Only the event list at the end shows one start and one stop for four calls.
    EXPECT_EQ(KytShared_CountConnection(shared_, true), 1); // counted once
    EXPECT_EQ(KytShared_CountConnection(shared_, false), 1);
    EXPECT_EQ(KytShared_CountConnection(shared_, false), 1); // no stop without a start
    KytAnalytics_SetObserver(nullptr, nullptr);
    EXPECT_EQ(KytAnalytics_Release(), 0);
    KytSettings_Free(settings);
    const std::string tail = std::string(" ") + id;
    EXPECT_EQ(seen.events, (std::vector<std::string>{"user_events session start false" + tail,
                                                     "user_events session stop false" + tail + " timed"}));
}

// The capture begins after SetUp, so only the transition made here is counted.
TEST_F(SharedCore, TransitionsAreLogged)
{
    kyt_test::LogCapture log;
    KytSharee_TransitionToState(sharee_, KYT_SHARED_STATE_NEGOTIATE);
    EXPECT_EQ(log.Count(KYT_LOG_DEBUG, "TransitionToState: Handshake -> Negotiate"), 1);
}

TEST_F(SharedCore, AccessControlEnableRules)
{
    // Two rights are offered but neither is enabled yet. Interact depends on Viewing, and the test
    // enables them in the wrong order to show that the dependency holds either way.
    KytAccessControlList list{};
    list.count = 2;
    list.entries[0] = {KYT_ACCESS_CONTROL_VIEWING, KYT_ACCESS_CONTROL_FLAG_REQUESTABLE, 0};
    list.entries[1] = {KYT_ACCESS_CONTROL_INTERACT, KYT_ACCESS_CONTROL_FLAG_REQUESTABLE, 0};
    KytAccessControl* ac = KytShared_GetAccessControl(shared_);
    ASSERT_EQ(KytAccessControl_SetList(ac, &list), 1);
    // Interact while Viewing is off: input stays disallowed.
    list.entries[1].flags = KYT_ACCESS_CONTROL_FLAG_ENABLED;
    KytAccessControl_SetList(ac, &list);
    // The list was replaced as a whole, so the test calls the session's reaction itself.
    KytShared_OnAccessControlEnable(shared_, ac, KYT_ACCESS_CONTROL_INTERACT);
    EXPECT_FALSE(KytInput_IsAllowed(KytShared_GetInput(shared_)));
    EXPECT_FALSE(KytSharing_IsAllowed(KytShared_GetSharing(shared_)));
    // Enabling Viewing afterwards allows both.
    ASSERT_TRUE(KytAccessControl_Enable(ac, KYT_ACCESS_CONTROL_VIEWING));
    // This time the test does not call the reaction: Enable leads to it. Input becomes allowed as
    // well, because Interact was already enabled and lacked only Viewing.
    EXPECT_TRUE(KytSharing_IsAllowed(KytShared_GetSharing(shared_)));
    EXPECT_TRUE(KytInput_IsAllowed(KytShared_GetInput(shared_)));
}

struct TelemetryLog {
    std::vector<std::string> events;
};

// Joins the event's fields into one comparable line, for example user_events/session/start/viewer.
// The text is copied into the log, so nothing refers to the event after the call returns.
void RecordTelemetry(void* context, const KytSessionTelemetryEvent* event)
{
    static_cast<TelemetryLog*>(context)->events.push_back(std::string(event->name) + "/" + event->eventType + "/" +
                                                          event->eventTypeEx + (event->server ? "/server" : "/viewer"));
}

// A stop is counted once per start: Stop and then Free leave the application's outgoing count where it was.
TEST(SharedCounters, StartAndStopAreCountedOnce)
{
    TelemetryLog log;
    // The hook is set before the session exists, so that no event is missed, and is cleared at the
    // end because it points to the local log.
    KytShared_SetTelemetryHook(RecordTelemetry, &log);
    KytTransport* peer = nullptr;
    KytSharee* sharee = kyt_test::ShareeInState(KYT_SHARED_STATE_ACTIVE, &peer);
    ASSERT_NE(sharee, nullptr);
    KytApp* app = KytApp_Get();
    // The application object is shared by the whole process, so the counts are compared with this
    // starting value and not with 0.
    const int32_t before = KytApp_GetCurrentOutgoingConnections(app);
    ASSERT_EQ(KytSharee_Start(sharee), 1);
    EXPECT_EQ(KytApp_GetCurrentOutgoingConnections(app), before + 1);
    KytSharee_Stop(sharee, true);
    EXPECT_EQ(KytApp_GetCurrentOutgoingConnections(app), before);
    // Stop has already taken the connection off the count; a second decrement in Free would leave
    // it at before - 1.
    KytSharee_Free(sharee);
    EXPECT_EQ(KytApp_GetCurrentOutgoingConnections(app), before);
    KytApp_Release();
    KytTransport_Free(peer);
    KytShared_SetTelemetryHook(nullptr, nullptr);
    const std::vector<std::string> expected = {"user_events/session/start/viewer", "user_events/session/stop/viewer"};
    EXPECT_EQ(log.events, expected);
}

} // namespace
