// The sharer session over a loopback transport pair, driven by a scripted viewer: the handshake rule, the offer of
// authentication types, association checks, the viewer's capabilities, input, surface selection and the graphics
// lock.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "auth/auth.h"
#include "core/capabilities.h"
#include "core/input.h"
#include "core/proto_control.h"
#include "core/settings.h"
#include "core/surface.h"
#include "fake_system.h"
#include "loopback.h"
#include "rtc/transport.h"
#include "services/system_host_server.h"
#include "session/sharer.h"
#include "session_fixture.h"
#include "sharer_script.h"
#include "support/log_capture.h"
#include "utils/log.h"

namespace {

using namespace std::chrono_literals;
using kyt_test::Bytes;
using kyt_test::Frame;
using kyt_test::Message;

// The three version fields are set after the init call, so whatever version that call fills in
// does not reach the wire and a test can pose as a viewer of any version.
Bytes Handshake(uint8_t major, uint8_t minor, uint8_t patch)
{
    KytProtoHandshakeMsg msg{};
    KytProto_InitHandshakeMsg(&msg, 0, 0);
    msg.versionMajor = major;
    msg.versionMinor = minor;
    msg.versionPatch = patch;
    return Frame(KYT_HANDSHAKE_MSG, [&](KytStream* s) { return KytProto_WriteHandshakeMsg(s, &msg); });
}

// Lists the types in the order 1, 2, 8. The sharer's full offer is expected as 2, 1, 8, so a
// sharer that merely echoed this list would fail the offer test. The count has to match the number
// of types entries filled in.
Bytes Negotiate()
{
    KytProtoNegotiateMsg msg{};
    msg.msgType = KYT_NEGOTIATE_MSG;
    msg.flags = 1;
    msg.count = 3;
    msg.types[0] = 1;
    msg.types[1] = 2;
    msg.types[2] = 8;
    return Frame(KYT_NEGOTIATE_MSG, [&](KytStream* s) { return KytProto_WriteNegotiateMsg(s, &msg); });
}

// Nothing is checked here: subtype, association and size go out as given, which lets the
// association test send combinations the sharer has to refuse.
Bytes Associate(uint8_t subtype, uint16_t association, uint16_t width, uint16_t height)
{
    KytProtoAssociateMsg msg{};
    msg.msgType = KYT_ASSOCIATE_MSG;
    msg.subtype = subtype;
    msg.association = association;
    msg.desktopWidth = width;
    msg.desktopHeight = height;
    return Frame(KYT_ASSOCIATE_MSG, [&](KytStream* s) { return KytProto_WriteAssociateMsg(s, &msg); });
}

// Builds the message from a real viewer-side capabilities object that holds only the update
// capset. The codec id and frame rate are passed on unchecked, so values such as codec 9 or rate
// 31 reach the sharer.
Bytes ViewerCapabilities(uint16_t codecId, uint8_t frameRate)
{
    KytCapabilities* caps = KytCapabilities_New(KYT_CAPABILITIES_VIEWER);
    KytCapsets* local = KytCapabilities_GetLocalCapsets(caps);
    KytCapsetList* list = KytCapabilities_GetLocalList(caps);
    // The reset has to stay ahead of KytCapsetList_Add. The capset header handed to the list is a
    // member of this struct, and a later assignment would overwrite it.
    local->update = KytUpdateCapset{};
    local->update.codecId = codecId;
    local->update.maxFrameRate = frameRate;
    local->update.qualityMode = 2;
    // One codec definition is announced whatever codecId asks for, so the cases that use this
    // helper differ only in the requested codec id and the frame rate.
    local->update.codecs[local->update.codecCount++] = {KYT_CODEC_DEF_SIZE, KYT_CODEC_JPEG, 1};
    KytCapsetList_Add(list, &local->update.capset, KYT_CAPSET_UPDATE);
    KytProtoCapabilitiesMsg msg{};
    msg.msgType = KYT_CAPABILITIES_MSG;
    msg.list = list;
    // Serialise before freeing: msg.list is the list inside caps, and only the returned bytes
    // outlive KytCapabilities_Free.
    Bytes out = Frame(KYT_CAPABILITIES_MSG, [&](KytStream* s) { return KytProto_WriteCapabilitiesMsg(s, &msg); });
    KytCapabilities_Free(caps);
    return out;
}

// INPUT announcing `announced` events of which the given mouse moves are carried.
Bytes Input(uint16_t announced, const std::vector<std::pair<uint16_t, uint16_t>>& moves)
{
    // The announced count is written as given and never compared with moves.size(). Input(3, two
    // moves) therefore promises three events and ends right after the second.
    return Frame(KYT_INPUT_MSG, [&](KytStream* s) {
        // Two bytes for the count, then six for each move: event type, one zero byte, x and y. Two
        // moves need 2 + 6 * 2 = 14 bytes.
        if (!KytStream_EnsureRemainingCapacity(s, 2 + 6 * moves.size()))
            return -1;
        KytStream_Write_UINT16(s, announced);
        for (const auto& [x, y] : moves) {
            KytStream_Write_UINT8(s, KYT_INPUT_EVENT_MOUSE);
            KytStream_Write_UINT8(s, 0);
            KytStream_Write_UINT16(s, x);
            KytStream_Write_UINT16(s, y);
        }
        return 1;
    });
}

// The id is not checked against the surfaces of the fake system, so a test can ask for one that
// does not exist, such as 9.
Bytes SelectSurface(uint16_t id)
{
    KytProtoSurfaceMsg msg{};
    msg.msgType = KYT_SURFACE_MSG;
    msg.subtype = KYT_SURFACE_SELECT_REQUEST;
    msg.surfaceId = id;
    return Frame(KYT_SURFACE_MSG, [&](KytStream* s) { return KytProto_WriteSurfaceMsg(s, &msg); });
}

// A sharer over one end of a transport pair; the test speaks for the viewer on the other end. With a host, an
// in-process system host over a fake platform is listening and the sharer is attached to it.
class SharerEnd : public ::testing::Test {
protected:
    // Builds one session from scratch. The ASSERT macros return from this function alone, not from
    // the calling test, and they are the reason it has to return void.
    void Open(bool withHost)
    {
        settings_ = KytSettings_New(0, nullptr);
        // Three surfaces side by side: each x is the previous x plus the previous width, so the
        // third starts at 1024 + 800 = 1824. None of them carries the 0x08 bit that the
        // capabilities test later expects on the selected surface.
        fake_.surfaces = {kyt_test::Surface(0, 0, 1024, 768, 0x01), kyt_test::Surface(1, 1024, 800, 600, 0),
                          kyt_test::Surface(2, 1824, 640, 480, 0)};
        // After SetTransport this end belongs to the sharer. The fixture keeps no pointer to it
        // and TearDown frees only peer_, the viewer's end.
        KytTransport* own = nullptr;
        ASSERT_TRUE(kyt_test::MakeTransportPair(&own, &peer_));
        sharer_ = KytSharer_New(settings_);
        ASSERT_NE(sharer_, nullptr);
        ASSERT_EQ(KytSharer_SetTransport(sharer_, own), 1);
        // Listen comes before Attach because the sharer connects to a host that must already be
        // there. Without a host, host_ stays null and TearDown passes that null on to its Free
        // call.
        if (withHost) {
            host_ = KytSystemHostServer_NewWithSystem(fake_.system(), true);
            ASSERT_EQ(KytSystemHostServer_Listen(host_), 1);
            ASSERT_EQ(KytSharer_Attach(sharer_), 1);
        }
    }
    // The sharer goes first, while the host, the peer end and the settings it was created with
    // still exist. Tests that loop over cases also call this by hand, the first time with every
    // pointer still null.
    void TearDown() override
    {
        KytSharer_Free(sharer_);
        KytSystemHostServer_Free(host_);
        KytTransport_Free(peer_);
        KytSettings_Free(settings_);
    }
    // Sends the message and runs one receive step once it has arrived.
    int Step(const Bytes& message)
    {
        EXPECT_EQ(KytTransport_Send(peer_, message.data(), static_cast<uint32_t>(message.size())),
                  static_cast<int>(message.size()));
        // Waits until the whole message is readable, so that the single receive step below does
        // not meet half a frame. The value -100 is this helper's own mark for a message that did
        // not arrive within five seconds; being negative, it fails every check for a positive
        // result.
        KytTransport* own = KytSharer_GetShared(sharer_)->transport;
        if (KytTransport_WaitData(own, static_cast<uint32_t>(message.size()), 5000) <= 0)
            return -100;
        return KytSharer_CheckEventHandles(sharer_);
    }
    bool Reply(Message* m, uint32_t timeoutMs = 5000) { return kyt_test::ReceiveMessage(peer_, m, timeoutMs) == 1; }
    // Puts the sharer straight into a phase, so a test can start there without playing the phases
    // before it.
    void InState(uint32_t state) { KytSharer_TransitionToState(sharer_, state); }

    // Not rebuilt between the cases of a loop: recorded calls and settings such as updateFailure
    // carry over. That is why tests clear the calls before they wait for a new one.
    kyt_test::FakeSystem fake_;
    KytSettings* settings_ = nullptr;
    KytTransport* peer_ = nullptr;
    KytSharer* sharer_ = nullptr;
    KytSystemHostServer* host_ = nullptr;
};

TEST_F(SharerEnd, HandshakeCompatibilityIsStrictInUnattendedModeOnly)
{
    // In unattended mode 2.2.9 is refused and 2.3.0 passes. Version 20.2.3 shows that the major
    // number decides first: its minor 2 is below 3, so comparing field by field would refuse it.
    // In attended mode even 1.0.0 passes.
    const struct {
        bool unattended;
        uint8_t major, minor, patch;
        bool refused;
    } cases[] = {
        {true, 2, 2, 9, true},   {true, 2, 3, 0, false},  {false, 2, 2, 9, false},
        {false, 1, 0, 0, false}, {true, 20, 2, 3, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.unattended) + " " + std::to_string(c.major) + "." + std::to_string(c.minor) +
                     "." + std::to_string(c.patch));
        // Every case needs a fresh session. The pointers are set to null after freeing because
        // gtest calls TearDown once more at the end, and an Open that stopped halfway would
        // otherwise leave freed pointers for it to free again.
        TearDown();
        sharer_ = nullptr;
        host_ = nullptr;
        peer_ = nullptr;
        settings_ = nullptr;
        Open(false);
        KytSharer_SetUnattendedMode(sharer_, c.unattended);
        const int step = Step(Handshake(c.major, c.minor, c.patch));
        Message reply;
        // A reply is due even when the viewer is refused: bit 0 of the flags and the status tell
        // it why the session ends.
        ASSERT_TRUE(Reply(&reply));
        ASSERT_EQ(reply.type, KYT_HANDSHAKE_MSG);
        KytStream s{};
        KytStream_Init(&s, reply.body.data(), reply.body.size(), false);
        KytProtoHandshakeMsg msg{};
        ASSERT_EQ(KytProto_ReadHandshakeMsg(&s, &msg), 1);
        EXPECT_EQ(msg.flags & 1, c.refused ? 1u : 0u);
        EXPECT_EQ(msg.status, c.refused ? KSTATUS_HANDSHAKE_INCOMPATIBLE : 0u);
        // The reply carries the sharer's own version, 20.2.3, and not the viewer's.
        EXPECT_EQ(msg.versionMajor, 20);
        EXPECT_EQ(msg.versionMinor, 2);
        EXPECT_EQ(msg.versionPatch, 3);
        EXPECT_EQ(step < 0, c.refused);
        EXPECT_EQ(KytSharer_GetState(sharer_), c.refused ? KYT_SHARED_STATE_FINAL : KYT_SHARED_STATE_NEGOTIATE);
    }
}

// Each setting switches one type: personal password gives 2, no password gives 1, system
// authentication gives 8. With personal and system allowed the offer is 2, 8. With nothing allowed
// an empty offer is still sent and the state still moves on to AUTHENTICATE.
TEST_F(SharerEnd, TheOfferFollowsTheSettingsInItsOrder)
{
    const struct {
        bool personal, none, system;
        std::vector<uint8_t> offer;
    } cases[] = {
        {true, true, true, {2, 1, 8}},
        {true, false, true, {2, 8}},
        {false, true, false, {1}},
        {false, false, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.offer));
        TearDown();
        sharer_ = nullptr;
        host_ = nullptr;
        peer_ = nullptr;
        settings_ = nullptr;
        Open(false);
        // The sharer already exists when these settings change, so the test relies on it reading
        // them when the negotiate message arrives and not when it is created.
        KytSettings_SetAllowPersonalPassword(settings_, c.personal);
        KytSettings_SetAllowNoPassword(settings_, c.none);
        KytSettings_SetAllowSystemAuth(settings_, c.system);
        InState(KYT_SHARED_STATE_NEGOTIATE);
        EXPECT_GT(Step(Negotiate()), 0);
        Message reply;
        ASSERT_TRUE(Reply(&reply));
        ASSERT_EQ(reply.type, KYT_NEGOTIATE_MSG);
        KytStream s{};
        KytStream_Init(&s, reply.body.data(), reply.body.size(), false);
        KytProtoNegotiateMsg msg{};
        ASSERT_EQ(KytProto_ReadNegotiateMsg(&s, &msg), 1);
        EXPECT_EQ(msg.flags & 1, 1u);
        EXPECT_EQ(std::vector<uint8_t>(msg.types, msg.types + msg.count), c.offer);
        EXPECT_EQ(KytSharer_GetState(sharer_), KYT_SHARED_STATE_AUTHENTICATE);
    }
}

TEST_F(SharerEnd, OnNegotiateReplacesTheOffer)
{
    Open(false);
    // The callback edits the outgoing message in place before it is sent. The leading plus turns
    // the captureless lambda into a plain function pointer.
    KytSharer_RegisterCallback(
        sharer_, "OnNegotiate",
        +[](void*, KytSharer*, KytProtoNegotiateMsg* msg) {
            msg->count = 1;
            msg->types[0] = 8;
            msg->flags = 4;
        },
        nullptr);
    InState(KYT_SHARED_STATE_NEGOTIATE);
    EXPECT_GT(Step(Negotiate()), 0);
    Message reply;
    ASSERT_TRUE(Reply(&reply));
    KytStream s{};
    KytStream_Init(&s, reply.body.data(), reply.body.size(), false);
    KytProtoNegotiateMsg msg{};
    ASSERT_EQ(KytProto_ReadNegotiateMsg(&s, &msg), 1);
    // The callback set the flags to 4 and the sharer still adds bit 0 afterwards: 4 | 1 = 5.
    EXPECT_EQ(msg.flags, 5u);
    EXPECT_EQ(std::vector<uint8_t>(msg.types, msg.types + msg.count), std::vector<uint8_t>{8});
}

TEST_F(SharerEnd, AssociationRequestsAreChecked)
{
    // Only subtype 2 is a request the sharer accepts. Associations 0, 2 and 4 pass and 6 does not.
    // Width and height must both be zero or both be given: 1024x768 passes, 1024x0 and 0x768 fail.
    // A refused request leaves the state at ASSOCIATE.
    const struct {
        uint8_t subtype;
        uint16_t association, width, height;
        bool valid;
    } cases[] = {
        {2, 0, 0, 0, true},     {2, 2, 1024, 768, true}, {2, 4, 0, 0, true},  {2, 6, 0, 0, false},
        {2, 0, 1024, 0, false}, {2, 0, 0, 768, false},   {1, 0, 0, 0, false}, {3, 0, 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.subtype) + " " + std::to_string(c.association) + " " + std::to_string(c.width) +
                     "x" + std::to_string(c.height));
        TearDown();
        sharer_ = nullptr;
        host_ = nullptr;
        peer_ = nullptr;
        settings_ = nullptr;
        Open(true);
        InState(KYT_SHARED_STATE_ASSOCIATE);
        const int step = Step(Associate(c.subtype, c.association, c.width, c.height));
        EXPECT_EQ(step > 0, c.valid);
        if (!c.valid) {
            EXPECT_EQ(KytSharer_GetState(sharer_), KYT_SHARED_STATE_ASSOCIATE);
            continue;
        }
        // Without "OnAssociateRequest" the sharer answers itself, then sends its capabilities.
        Message reply;
        ASSERT_TRUE(Reply(&reply));
        EXPECT_EQ(reply.type, KYT_ASSOCIATE_MSG);
        ASSERT_TRUE(Reply(&reply));
        EXPECT_EQ(reply.type, KYT_CAPABILITIES_MSG);
        EXPECT_EQ(KytSharer_GetState(sharer_), KYT_SHARED_STATE_CAPABILITIES);
    }
}

TEST_F(SharerEnd, TheSharersCapabilitiesSelectTheDefaultSurface)
{
    Open(true);
    // No default candidate and a selected id beyond the list: surface 0 is taken.
    KytSharer_SetSurfaceId(sharer_, 5);
    // Cleared before the association, so that the SetSurfaceDimensions call awaited below can only
    // come from that step. Its text has the height before the width.
    fake_.ClearCalls();
    InState(KYT_SHARED_STATE_ASSOCIATE);
    ASSERT_GT(Step(Associate(2, 0, 0, 0)), 0);
    EXPECT_EQ(KytSharer_GetSurfaceId(sharer_), 0);
    EXPECT_TRUE(fake_.WaitForCall("SetSurfaceDimensions 768 1024", 5s));
    Message reply;
    // Skips the association reply and any surface reports. The loop cannot run on without
    // messages, since a five second wait that brings none fails the ASSERT and leaves the test.
    do // the system host's surface reports may come first
        ASSERT_TRUE(Reply(&reply));
    while (reply.type != KYT_CAPABILITIES_MSG);
    // A viewer-side object parses the body, so what the sharer holds as its local capsets shows up
    // here in the remote list. The capset pointers taken from it are used only before it is freed.
    KytCapabilities* caps = KytCapabilities_New(KYT_CAPABILITIES_VIEWER);
    KytStream s{};
    KytStream_Init(&s, reply.body.data(), reply.body.size(), false);
    ASSERT_EQ(KytCapabilities_Recv(caps, &s), 1);
    KytCapsetList* list = KytCapabilities_GetRemoteList(caps);
    std::vector<std::string> names;
    for (uint8_t i = 0; i < list->count; ++i)
        names.emplace_back(list->capsets[i]->name.text);
    EXPECT_EQ(names, (std::vector<std::string>{"KytTransport", "KytSurface", "KytUpdate", "KytInput", "KytMouse",
                                               "KytAccess", "KytSystem"}));
    auto* surface = reinterpret_cast<KytSurfaceCapset*>(KytCapabilities_GetRemoteCapset(caps, KYT_CAPSET_SURFACE));
    ASSERT_NE(surface, nullptr);
    EXPECT_EQ(surface->surfaces.count, 3);
    // The announced size is that of the selected surface 0, not the 1024 + 800 + 640 = 2464 of all
    // three in a row. The 0x08 bit checked below is set on the selected surface.
    EXPECT_EQ(surface->surfaces.width, 1024);
    EXPECT_EQ(surface->surfaces.height, 768);
    EXPECT_NE(surface->surfaces.surfaces[0].flags & 0x08, 0);
    EXPECT_EQ(surface->surfaces.surfaces[1].flags & 0x08, 0);
    auto* access = reinterpret_cast<KytAccessCapset*>(KytCapabilities_GetRemoteCapset(caps, KYT_CAPSET_ACCESS));
    ASSERT_NE(access, nullptr);
    EXPECT_EQ(access->list.count, 6);
    auto* system = KytCapabilities_GetRemoteCapset(caps, KYT_CAPSET_SYSTEM);
    ASSERT_NE(system, nullptr);
    EXPECT_EQ(system->flags & 1, 1u);
    KytCapabilities_Free(caps);
}

TEST_F(SharerEnd, TheViewersCodecAndFrameRateAreCheckedBeforeUse)
{
    // Codecs 2 and 3 are used as asked, while 0 and 9 fall back to 2. Rates 1, 15 and 30 are kept,
    // while 0 and 31 both become 30.
    const struct {
        uint16_t codec;
        uint8_t rate;
        uint16_t usedCodec;
        uint32_t usedRate;
    } cases[] = {
        {0, 15, 2, 15}, {3, 0, 3, 30}, {9, 31, 2, 30}, {2, 1, 2, 1}, {2, 30, 2, 30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.codec) + " at " + std::to_string(c.rate));
        TearDown();
        sharer_ = nullptr;
        host_ = nullptr;
        peer_ = nullptr;
        settings_ = nullptr;
        Open(true);
        // Several cases end in codec 2. Without this, a SetCodecId call recorded for an earlier
        // case could satisfy the wait below.
        fake_.ClearCalls();
        InState(KYT_SHARED_STATE_CAPABILITIES);
        EXPECT_GT(Step(ViewerCapabilities(c.codec, c.rate)), 0);
        EXPECT_TRUE(fake_.WaitForCall("SetCodecId " + std::to_string(c.usedCodec), 5s));
        EXPECT_EQ(KytSharer_GetFrameRate(sharer_), c.usedRate);
        EXPECT_EQ(KytSharer_GetState(sharer_), KYT_SHARED_STATE_CHANNELS);
    }
}

TEST_F(SharerEnd, InputStopsAtTheFirstMissingByteAndIsIgnoredWhenDisabled)
{
    Open(true);
    InState(KYT_SHARED_STATE_ACTIVE);
    KytInput* input = KytShared_GetInput(KytSharer_GetShared(sharer_));
    // Both switches are turned on before IsEnabled is asked, and the moves below can only reach
    // the fake system while input is enabled.
    KytInput_SetAllowed(input, true);
    KytInput_SetEnabled(input, true);
    ASSERT_TRUE(KytInput_IsEnabled(input));
    fake_.ClearCalls();
    // Three events are announced and two are carried. Both complete moves are passed on before the
    // missing third makes the step fail, so an incomplete message is not rolled back.
    EXPECT_LT(Step(Input(3, {{10, 20}, {11, 21}})), 0);
    EXPECT_TRUE(fake_.WaitForCall("MouseEvent 0 11 21", 5s));
    int moves = 0;
    // Adds one for each call whose text starts with MouseEvent. The wait for the second move has
    // to come first, or the count could be taken too early.
    for (const std::string& call : fake_.Calls())
        moves += call.rfind("MouseEvent", 0) == 0;
    EXPECT_EQ(moves, 2);

    KytInput_SetEnabled(input, false);
    fake_.ClearCalls();
    // With input disabled the message still counts as handled and the session goes on. The check
    // that no move arrives takes its full 300 ms when the test passes.
    EXPECT_GT(Step(Input(1, {{12, 22}})), 0);
    EXPECT_FALSE(fake_.WaitForCall("MouseEvent 0 12 22", 300ms));
}

TEST_F(SharerEnd, ASurfaceSelectionNeedsSelectionEnabledAndAKnownSurface)
{
    Open(true);
    InState(KYT_SHARED_STATE_ASSOCIATE);
    ASSERT_GT(Step(Associate(2, 0, 0, 0)), 0); // the surfaces become known
    InState(KYT_SHARED_STATE_ACTIVE);
    KytSurfaceManager* surfaces = KytShared_GetSurfaceManager(KytSharer_GetShared(sharer_));
    // Nobody turned selection on: a new sharer lets the viewer choose.
    EXPECT_GT(Step(SelectSurface(2)), 0);
    EXPECT_EQ(KytSharer_GetSurfaceId(sharer_), 2);
    // A refused selection keeps the surface selected before.
    const struct {
        bool enabled;
        uint16_t id;
        uint16_t selected;
    } cases[] = {{true, 9, 2}, {false, 1, 2}, {true, 0, 0}, {true, 1, 1}};
    // These cases share one session and their order matters, because each expected id builds on
    // the one before: 2 stays through the unknown id 9 and through the disabled switch, then 0 and
    // 1 are taken. A refusal still returns a positive result and does not end the session.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.enabled) + " " + std::to_string(c.id));
        KytSurfaceManager_SetSelectEnabled(surfaces, c.enabled);
        EXPECT_GT(Step(SelectSurface(c.id)), 0);
        EXPECT_EQ(KytSharer_GetSurfaceId(sharer_), c.selected);
    }
}

TEST_F(SharerEnd, AFailedGraphicsUpdateReleasesTheGraphicsLock)
{
    Open(true);
    InState(KYT_SHARED_STATE_ACTIVE);
    // The platform's -7 reaches the caller as -1. The next update succeeds and brings the update
    // count to 1, so the failed attempt was not counted.
    fake_.updateFailure = -7;
    EXPECT_EQ(KytSharer_SendGraphicsUpdate(sharer_), -1);
    fake_.updateFailure = 0;
    fake_.QueueFrame(kyt_test::UpdateMessage(3));
    EXPECT_GT(KytSharer_SendGraphicsUpdate(sharer_), 0);
    EXPECT_EQ(KytSharer_GetUpdateCount(sharer_), 1u);
    // Pausing takes the lock at once: nothing left it held.
    auto paused = std::async(std::launch::async, [&] {
        // Runs on another thread so that a lock still held shows up as a wait that exceeds five
        // seconds, not as a test blocked right here.
        KytSharer_PauseGraphicUpdates(sharer_);
        KytSharer_ResumeGraphicUpdates(sharer_);
        return true;
    });
    ASSERT_EQ(paused.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(paused.get());
    // Nothing new: no bytes, success.
    EXPECT_EQ(KytSharer_SendGraphicsUpdate(sharer_), 1);
    EXPECT_EQ(KytSharer_GetUpdateCount(sharer_), 1u);
}

TEST_F(SharerEnd, ChannelAndActivateMessagesOutOfTurnAreSkipped)
{
    Open(true);
    InState(KYT_SHARED_STATE_ACTIVE);
    // Has to exist before the step, since the test counts the error line that the step writes.
    kyt_test::LogCapture log;
    const Bytes early = Frame(KYT_CHANNEL_MSG, [&](KytStream* s) {
        if (!KytStream_EnsureRemainingCapacity(s, 4))
            return -1;
        KytStream_Write_UINT32(s, 0);
        return 1;
    });
    // A positive result means that the message is dropped with an error in the log while the
    // session goes on.
    EXPECT_GT(Step(early), 0);
    EXPECT_EQ(log.Count(KYT_LOG_ERROR, "Channel message received too early"), 1);
    // ACTIVATE while the channels are not ready: skipped, the state stays.
    InState(KYT_SHARED_STATE_CHANNELS);
    KytProtoActivateMsg activate{};
    activate.msgType = KYT_ACTIVATE_MSG;
    EXPECT_GT(Step(Frame(KYT_ACTIVATE_MSG, [&](KytStream* s) { return KytProto_WriteActivateMsg(s, &activate); })), 0);
    EXPECT_EQ(KytSharer_GetState(sharer_), KYT_SHARED_STATE_CHANNELS);
    EXPECT_FALSE(KytSharer_IsActive(sharer_));
}

TEST_F(SharerEnd, FreeStopsTheThreadsBeforeTheCompanionGoes)
{
    Open(true);
    InState(KYT_SHARED_STATE_ACTIVE);
    // Lives on the test's stack and outlives the free call. threadsEnded starts as false, so the
    // test also fails when the callback is never run.
    struct Probe {
        KytSharer* sharer;
        bool threadsEnded = false;
    } probe{sharer_};
    // The companion looks at the sharer's threads when it is freed: they must have ended by then.
    KytSharer_SetFreeCallback(
        sharer_,
        +[](void* c) {
            auto* p = static_cast<Probe*>(c);
            p->threadsEnded = KytSharer_IsTerminated(p->sharer) && KytSharer_GetSystemHostClient(p->sharer) == nullptr;
        },
        &probe);
    KytSharer_SetSessionUserId(sharer_, "alice");
    // A hundred queued frames, together with the sleep after the start, give the sharer's threads
    // something to do before Free has to stop them.
    for (int i = 0; i < 100; ++i)
        fake_.QueueFrame(kyt_test::UpdateMessage(static_cast<int16_t>(i)));
    ASSERT_EQ(KytSharer_Start(sharer_), 1);
    std::this_thread::sleep_for(200ms);
    KytSharer_Free(sharer_);
    // Set to null so that TearDown does not free the sharer a second time.
    sharer_ = nullptr;
    EXPECT_TRUE(probe.threadsEnded);
}

} // namespace
