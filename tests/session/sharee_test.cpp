// The viewer against a scripted sharer on 127.0.0.1: the road to Active over TLS with SRP, the codec choice, graphics
// updates decoded into the owner's frame buffer, input messages, TERMINATE from either end, and the refusals on the
// way (handshake, passwords).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "auth/auth.h"
#include "core/input.h"
#include "core/proto_control.h"
#include "core/proto_display.h"
#include "core/settings.h"
#include "session/access_control.h"
#include "session/sharee.h"
#include "session_fixture.h"
#include "sharer_script.h"

namespace {

using kyt_test::Bytes;
using kyt_test::ScriptedSharer;
using kyt_test::SharerOptions;

// The owner of a viewer session: its callbacks and what they saw.
struct Owner {
    // Guards the password list and the request and update counts, which callbacks touch while the
    // test may be looking. The atomics below are polled or read without it.
    std::mutex lock;
    std::vector<std::string> passwords{"secret"}; // one per credentials request; the last repeats
    int credentialRequests = 0;
    int updates = 0;
    int activated = 0;
    std::atomic<int> closes{0};
    std::atomic<KytStatus> closeStatus{0};
    std::atomic<int> terminated{0};
    std::vector<uint8_t> frame;
};

int Credentials(void* context, KytAuth*, KytAuthCredentials* credentials)
{
    auto* owner = static_cast<Owner*>(context);
    std::lock_guard guard(owner->lock);
    // Stays on the last entry once the list is used up: with two passwords, requests 0, 1 and 2
    // get entries 0, 1 and 1. The list must not be empty, because size() - 1 would then wrap to a
    // huge index.
    const size_t index = std::min<size_t>(owner->credentialRequests, owner->passwords.size() - 1);
    ++owner->credentialRequests;
    credentials->choice = KYT_AUTH_CREDENTIALS_SRP;
    std::snprintf(credentials->username, sizeof(credentials->username), "drex");
    std::snprintf(credentials->password, sizeof(credentials->password), "%s", owner->passwords[index].c_str());
    return 1;
}

// Counts the update and leaves the pixels alone; those land in the buffer given to
// KytSharee_SetFrameBuffer. The count changes under the lock that the tests' polling loops take.
void GraphicsUpdate(void* context, KytSharee*, const KytProtoUpdateMsg*)
{
    auto* owner = static_cast<Owner*>(context);
    std::lock_guard guard(owner->lock);
    ++owner->updates;
}

int Activated(void* context, KytSharee*)
{
    ++static_cast<Owner*>(context)->activated;
    return 1;
}

void Closed(void* context, KytSharee*, KytStatus status)
{
    auto* owner = static_cast<Owner*>(context);
    // The status is stored before the count goes up, so a reader that sees the new count also sees
    // its status.
    owner->closeStatus = status;
    ++owner->closes;
}

void Terminated(void* context, KytSharee*)
{
    ++static_cast<Owner*>(context)->terminated;
}

int AcceptCertificate(void*, KytSharee*, KytCert*, uint32_t, int)
{
    return 1;
}

// Registers the callbacks before any connection is made, since authentication, the certificate
// check and activation already happen on the way to Active. The owner is passed as the context
// pointer and must outlive the session. Null settings mean the fixture's defaults, and a failed
// creation gives null.
KytSharee* NewViewer(Owner* owner, KytSettings* settings = nullptr)
{
    KytSharee* sharee = KytSharee_New(settings ? settings : kyt_test::ViewerSettings());
    if (!sharee)
        return nullptr;
    KytSharee_RegisterCallback(sharee, "Authenticate", Credentials, owner);
    KytSharee_RegisterCallback(sharee, "GraphicsUpdate", GraphicsUpdate, owner);
    KytSharee_RegisterCallback(sharee, "Activated", Activated, owner);
    KytSharee_RegisterCallback(sharee, "Close", Closed, owner);
    KytSharee_RegisterCallback(sharee, "Terminated", Terminated, owner);
    KytSharee_RegisterCallback(sharee, "VerifyCertificate", AcceptCertificate, owner);
    return sharee;
}

// A desktop-like test picture: gradients and a few flat blocks.
std::vector<uint8_t> Picture(uint32_t width, uint32_t height)
{
    std::vector<uint8_t> frame(width * height * 4);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            uint8_t* p = &frame[(y * width + x) * 4];
            // Tiles of 16 by 16 pixels, flat wherever tile column plus tile row is a multiple of
            // 3: pixel (0,0) is in a flat tile, (16,0) gives 1 and is gradient, (48,0) gives 3 and
            // is flat again.
            const bool block = (x / 16 + y / 16) % 3 == 0;
            p[0] = block ? 200 : static_cast<uint8_t>(x * 2);
            p[1] = block ? 40 : static_cast<uint8_t>(y * 3);
            p[2] = block ? 90 : static_cast<uint8_t>(x + y);
            p[3] = 0xFF;
        }
    return frame;
}

// Mean absolute difference per colour byte inside one rectangle; the fourth byte of a pixel is
// left out. Both images must be width pixels wide with no row padding. A 2 by 1 rectangle with a
// single byte off by 6 gives 6 / (2 * 1 * 3) = 1. An empty rectangle would divide by zero.
double MeanError(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, uint32_t width, int16_t x, int16_t y,
                 uint16_t w, uint16_t h)
{
    double sum = 0;
    for (int r = y; r < y + h; ++r)
        for (int c = x; c < x + w; ++c)
            for (int k = 0; k < 3; ++k)
                sum += std::abs(int(a[(r * width + c) * 4 + k]) - int(b[(r * width + c) * 4 + k]));
    return sum / (w * h * 3.0);
}

// The events of an INPUT body as the sharer reads them.
std::vector<KytInputEvent> InputEvents(const kyt_test::Message& message)
{
    struct Collected {
        std::vector<KytInputEvent> events;
    } collected;
    // A throwaway input object parses the body and hands each event to the lambda, which copies it
    // into the list, so the result does not depend on how long the event pointer stays valid.
    KytInput* input = KytInput_New(1);
    KytInput_SetAllowed(input, true);
    std::vector<uint8_t> body = message.body;
    KytStream s{};
    KytStream_Init(&s, body.data(), body.size(), false);
    KytInput_RecvInputMsg(
        input, &s,
        [](void* context, KytInput*, const KytInputEvent* event) {
            static_cast<Collected*>(context)->events.push_back(*event);
        },
        &collected);
    KytInput_Free(input);
    return collected.events;
}

class ShareeLoopback : public ::testing::Test {
protected:
    void TearDown() override
    {
        // The viewer goes first, while its peer and the owner still exist, because freeing a
        // session can still send TERMINATE and call the owner back. The pointer may be null here:
        // some tests free the viewer themselves.
        KytSharee_Free(sharee_);
        sharer_.reset();
    }
    // Connects and runs the viewer's steps on this thread, as the owner's connect thread does.
    int Connect(SharerOptions options = {}, KytSettings* settings = nullptr)
    {
        // The sharer comes first because the viewer needs its URL. Results of zero or less from
        // the connect are passed on, -100 marks a viewer that could not be created, and 1 means
        // Active. sharee_ is overwritten, so a test that connects again has to free the old viewer
        // beforehand.
        sharer_ = std::make_unique<ScriptedSharer>(std::move(options));
        sharee_ = NewViewer(&owner_, settings);
        if (!sharee_)
            return -100;
        const int connected =
            KytSharee_ConnectUrl(sharee_, sharer_->url().c_str(), KYT_SHAREE_CONNECT_TIMEOUT, nullptr);
        if (connected <= 0)
            return connected;
        EXPECT_EQ(KytSharee_GetState(sharee_), KYT_SHARED_STATE_HANDSHAKE);
        return KytSharee_RunUntilActive(sharee_, nullptr);
    }
    Owner owner_;
    KytSharee* sharee_ = nullptr;
    std::unique_ptr<ScriptedSharer> sharer_;
};

TEST_F(ShareeLoopback, ReachesActiveDecodesUpdatesAndSendsInput)
{
    SharerOptions options;
    options.width = 96;
    options.height = 64;
    ASSERT_EQ(Connect(options), 1) << sharer_->failure();
    ASSERT_TRUE(sharer_->WaitActive()) << sharer_->failure();
    EXPECT_EQ(KytSharee_GetState(sharee_), KYT_SHARED_STATE_ACTIVE);
    EXPECT_EQ(owner_.activated, 1);
    EXPECT_EQ(sharer_->viewerHandshakeVersion(), 200203u);
    EXPECT_EQ(sharer_->viewerAuthTypes(), (std::vector<uint8_t>{1, 2, 8}));
    EXPECT_EQ(sharer_->authAttempts(), 1);
    EXPECT_EQ(sharer_->associateWord(), 0) << "PreferredLoginSessionType 0";
    EXPECT_EQ(sharer_->viewerCodecId(), KYT_CODEC_JPEG) << "PreferredCodecId 2 and the sharer lists JPEG";
    EXPECT_EQ(KytSharee_GetSurfaceWidth(sharee_), 96u);
    EXPECT_EQ(KytSharee_GetSurfaceHeight(sharee_), 64u);
    EXPECT_TRUE(KytAccessControl_IsEnabled(KytShared_GetAccessControl(KytSharee_GetShared(sharee_)), 2));
    EXPECT_TRUE(KytInput_IsAllowed(KytShared_GetInput(KytSharee_GetShared(sharee_)))) << "Viewing and Interact allowed";

    char summary[128];
    ASSERT_GT(KytSharee_GetConnectionInfo(sharee_, summary, sizeof(summary)), 0);
    // Matched as a pattern because the port and the seconds differ from run to run.
    EXPECT_TRUE(
        std::regex_match(summary, std::regex(R"(127\.0\.0\.1:\d+ \(20\.2\.3\) \| Vaz v0 Vyn v0 \| \d+\.\d\ds)")))
        << summary;

    // Twenty events queued before the threads start: one message of 16 at once, then one of 4.
    for (uint16_t i = 0; i < 20; ++i)
        ASSERT_EQ(KytSharee_SendKeyboardEvent(sharee_, KYT_INPUT_KEY_DOWN, static_cast<uint16_t>(0x41 + i)), 1);
    // Has the size of the sharer's desktop, with rows of 96 * 4 = 384 bytes. The session writes
    // through this pointer, so the vector must not be resized while the threads run.
    owner_.frame.assign(96 * 64 * 4, 0);
    KytSharee_SetFrameBuffer(sharee_, owner_.frame.data(), 96 * 4, 96, 64);
    ASSERT_EQ(KytSharee_Start(sharee_), 1);
    ASSERT_TRUE(sharer_->WaitFor(KYT_INPUT_MSG, 2));
    std::vector<kyt_test::Message> inputs = sharer_->Received(KYT_INPUT_MSG);
    ASSERT_EQ(InputEvents(inputs[0]).size(), 16u);
    ASSERT_EQ(InputEvents(inputs[1]).size(), 4u);
    EXPECT_EQ(InputEvents(inputs[0])[0].keyboard.code, 0x41);
    // The last of the twenty events has i = 19 and is the fourth in the second message, since 20 -
    // 16 = 4.
    EXPECT_EQ(InputEvents(inputs[1])[3].keyboard.code, 0x41 + 19);

    // Each input kind reaches the sharer as it was given.
    const uint8_t euro[] = {0xE2, 0x82, 0xAC};
    KytSharee_SendMouseEvent(sharee_, KYT_INPUT_BUTTON_LEFT, 10, 20);
    KytSharee_SendScrollEvent(sharee_, 0, -3, 5);
    KytSharee_SendUnicodeEvent(sharee_, 0, euro, sizeof(euro));
    KytSharee_SendToggleEvent(sharee_, 0, KYT_INPUT_TOGGLE_CAPS_LOCK);
    KytSharee_SendActionEvent(sharee_, 0, KYT_INPUT_ACTION_CTRL_C);
    std::vector<KytInputEvent> events;
    // How the five events are spread over messages depends on timing, so each pass waits for one
    // message more than the last and then rebuilds the list from the start. Without the clear,
    // events read in an earlier pass would be counted twice.
    for (int i = 0; i < 100 && events.size() < 5; ++i) {
        events.clear();
        sharer_->WaitFor(KYT_INPUT_MSG, 3 + i, 2000);
        std::vector<kyt_test::Message> all = sharer_->Received(KYT_INPUT_MSG);
        // Messages 0 and 1 are the keyboard batches checked above.
        for (size_t m = 2; m < all.size(); ++m)
            for (const KytInputEvent& e : InputEvents(all[m]))
                events.push_back(e);
    }
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[0].type, KYT_INPUT_EVENT_MOUSE);
    EXPECT_EQ(events[0].mouse.x, 10);
    EXPECT_EQ(events[0].mouse.y, 20);
    EXPECT_EQ(events[1].scroll.horizontal, -3);
    EXPECT_EQ(events[1].scroll.vertical, 5);
    EXPECT_EQ(events[2].type, KYT_INPUT_EVENT_UNICODE);
    EXPECT_EQ(std::memcmp(events[2].unicode.bytes, euro, 3), 0);
    EXPECT_EQ(events[3].toggle.state, KYT_INPUT_TOGGLE_CAPS_LOCK);
    EXPECT_EQ(events[4].action.code, KYT_INPUT_ACTION_CTRL_C);

    // Two updates: the whole picture, then a rectangle of a changed one.
    const std::vector<uint8_t> picture = Picture(96, 64);
    ASSERT_GT(sharer_->Send(kyt_test::GraphicsUpdate(picture, 96, 64, 0, 0, 96, 64)), 0);
    std::vector<uint8_t> changed = picture;
    // Inverts the colour bytes, so 200 becomes 55, and skips every fourth byte, which stays 0xFF.
    for (size_t i = 0; i < changed.size(); ++i)
        if (i % 4 != 3)
            changed[i] = static_cast<uint8_t>(255 - changed[i]);
    ASSERT_GT(sharer_->Send(kyt_test::GraphicsUpdate(changed, 96, 64, 32, 16, 48, 32)), 0);
    // Polls for up to 200 * 20 ms = 4 seconds. The inner block releases the lock before the sleep;
    // holding it would stall the callback that raises the count.
    for (int i = 0; i < 200; ++i) {
        {
            std::lock_guard guard(owner_.lock);
            if (owner_.updates >= 2)
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Stopping first means the receive thread no longer writes, so the count and the frame can be
    // read without the lock.
    KytSharee_Stop(sharee_, true);
    ASSERT_EQ(owner_.updates, 2);
    // This rectangle ends at x = 32 and y = 16, exactly where the second update begins, so it must
    // still show the first picture. The limit of 6 leaves room for the loss of JPEG coding.
    EXPECT_LT(MeanError(owner_.frame, picture, 96, 0, 0, 32, 16), 6.0) << "outside the second update";
    EXPECT_LT(MeanError(owner_.frame, changed, 96, 32, 16, 48, 32), 6.0) << "the second update";
    // A check from the other side: in a flat tile the inverted bytes differ from the old ones by
    // 145, 175 and 75, so a region left unreplaced would fall far below 30.
    EXPECT_GT(MeanError(owner_.frame, picture, 96, 32, 16, 48, 32), 30.0) << "the second update replaced the first";
}

TEST_F(ShareeLoopback, CodecChoiceFollowsPreferredCodecId)
{
    const struct {
        const char* name;
        uint32_t preferred;
        std::vector<KytCodecDef> listed;
        uint16_t chosen;
    } cases[] = {
        {"0 gives GFWX", 0, {{8, 2, 0}, {8, 3, 0}}, KYT_CODEC_GFWX},
        {"2 gives JPEG when listed", 2, {{8, 2, 0}, {8, 3, 0}}, KYT_CODEC_JPEG},
        {"2 without JPEG listed gives GFWX", 2, {{8, 3, 0}}, KYT_CODEC_GFWX},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Connect replaces both ends, so the previous round's viewer is freed here, while its
        // sharer is still there. In the first round the pointer is null.
        KytSharee_Free(sharee_);
        sharee_ = nullptr;
        SharerOptions options;
        options.codecs = c.listed;
        KytSettings* settings = kyt_test::ViewerSettings();
        KytSettings_SetPreferredCodecId(settings, c.preferred);
        ASSERT_EQ(Connect(options, settings), 1) << sharer_->failure();
        ASSERT_TRUE(sharer_->WaitActive());
        EXPECT_EQ(sharer_->viewerCodecId(), c.chosen);
    }
}

// PreferredCodecId 0 leaves GFWX, which the sharer's updates then carry.
TEST_F(ShareeLoopback, GfwxUpdatesAreDecoded)
{
    KytSettings* settings = kyt_test::ViewerSettings();
    // Set before Connect, which creates the viewer from these settings.
    KytSettings_SetPreferredCodecId(settings, 0);
    ASSERT_EQ(Connect({}, settings), 1) << sharer_->failure();
    ASSERT_TRUE(sharer_->WaitActive());
    ASSERT_EQ(sharer_->viewerCodecId(), KYT_CODEC_GFWX);
    // Zeroes make stray writes visible: the picture has 200 in its first byte, and pixel (0,0)
    // lies outside the update, which starts at (8,8).
    owner_.frame.assign(96 * 64 * 4, 0);
    KytSharee_SetFrameBuffer(sharee_, owner_.frame.data(), 96 * 4, 96, 64);
    ASSERT_EQ(KytSharee_Start(sharee_), 1);
    const std::vector<uint8_t> picture = Picture(96, 64);
    const Bytes update = kyt_test::GraphicsUpdate(picture, 96, 64, 8, 8, 64, 48, false, KYT_CODEC_GFWX);
    ASSERT_FALSE(update.empty());
    ASSERT_GT(sharer_->Send(update), 0);
    for (int i = 0; i < 500; ++i) {
        {
            std::lock_guard guard(owner_.lock);
            if (owner_.updates >= 1)
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    KytSharee_Stop(sharee_, true);
    ASSERT_EQ(owner_.updates, 1);
    EXPECT_LT(MeanError(owner_.frame, picture, 96, 8, 8, 64, 48), 6.0);
    EXPECT_EQ(owner_.frame[0], 0) << "nothing outside the rectangle";
}

TEST_F(ShareeLoopback, WrongPasswordThenRightOne)
{
    // The sharer refuses the first answer and the viewer asks the owner again within the same
    // connection, hence two requests and two attempts.
    owner_.passwords = {"guess", "secret"};
    ASSERT_EQ(Connect(), 1) << sharer_->failure();
    EXPECT_EQ(owner_.credentialRequests, 2);
    EXPECT_EQ(sharer_->authAttempts(), 2);
    EXPECT_EQ(KytSharee_GetState(sharee_), KYT_SHARED_STATE_ACTIVE);
}

TEST_F(ShareeLoopback, WrongPasswordsUntilNoRetryIsLeft)
{
    // The single entry repeats, so every request gets the same wrong password.
    owner_.passwords = {"guess"};
    SharerOptions options;
    options.stopAfterAuthentication = true;
    EXPECT_EQ(Connect(options), -1);
    EXPECT_EQ(KytSharee_GetState(sharee_), KYT_SHARED_STATE_FINAL);
    EXPECT_EQ(KytSharee_GetStatus(sharee_), KSTATUS_AUTH_FAILURE);
    EXPECT_FALSE(sharer_->authenticated());
    KytAuth* fresh = KytAuth_New(true);
    // Taken from a fresh object instead of a fixed number, so the test follows the limit. With a
    // limit of 3, the first attempt and three retries make 4 requests.
    const int allowed = static_cast<int>(KytAuth_GetMaxAttempts(fresh)) + 1; // the retries after the first attempt
    KytAuth_Free(fresh);
    EXPECT_EQ(owner_.credentialRequests, allowed) << "the viewer retried while the sharer allowed it";
    // The sharer counts an attempt after its failure message went out, which may be after the viewer read it.
    for (int i = 0; i < 1000 && sharer_->authAttempts() < allowed; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(sharer_->authAttempts(), allowed);
}

// The owner cancels when asked for credentials: the session closes with the cancel status, without a state change.
TEST_F(ShareeLoopback, CancelledAuthenticationClosesTheSession)
{
    sharer_ = std::make_unique<ScriptedSharer>(SharerOptions{});
    sharee_ = NewViewer(&owner_);
    ASSERT_NE(sharee_, nullptr);
    // Connect is not used here because this callback has to be registered between creating the
    // viewer and running its steps. The plus sign turns the lambda into a plain function pointer,
    // and its return value of 0 is the cancel.
    KytAuth_RegisterCallback(
        KytSharee_GetAuth(sharee_), "OnClientBegin", +[](void*, KytAuth*) { return 0; }, nullptr);
    ASSERT_EQ(KytSharee_ConnectUrl(sharee_, sharer_->url().c_str(), KYT_SHAREE_CONNECT_TIMEOUT, nullptr), 1);
    EXPECT_EQ(KytSharee_RunUntilActive(sharee_, nullptr), -1);
    EXPECT_EQ(KytSharee_GetStatus(sharee_), KSTATUS_AUTH_CANCELLED);
    EXPECT_EQ(KytSharee_Closing(sharee_), 1);
    EXPECT_EQ(KytSharee_GetState(sharee_), KYT_SHARED_STATE_AUTHENTICATE);
}

TEST_F(ShareeLoopback, RefusedHandshakeEndsInFinalWithItsStatus)
{
    SharerOptions options;
    options.refuseHandshake = true;
    // The refusal comes after the connection is up, so the -1 is the result of
    // KytSharee_RunUntilActive, and the reason has to be read from the session's status.
    EXPECT_EQ(Connect(options), -1);
    EXPECT_EQ(KytSharee_GetState(sharee_), KYT_SHARED_STATE_FINAL);
    EXPECT_EQ(KytSharee_GetStatus(sharee_), KSTATUS_HANDSHAKE_INCOMPATIBLE);
}

TEST_F(ShareeLoopback, TerminateFromTheSharer)
{
    ASSERT_EQ(Connect(), 1) << sharer_->failure();
    ASSERT_TRUE(sharer_->WaitActive());
    ASSERT_EQ(KytSharee_Start(sharee_), 1);
    ASSERT_GT(sharer_->Send(kyt_test::TerminateMessage(KSTATUS_DISCONNECT_BY_REMOTE_USER)), 0);
    // Waits up to 10 seconds for Terminated alone. The close count and status are then read
    // without a further wait, so Closed has to have run by the time Terminated is counted.
    for (int i = 0; i < 500 && owner_.terminated == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(owner_.terminated, 1);
    EXPECT_EQ(owner_.closes, 1) << "no close was requested: the owner hears of the end";
    EXPECT_EQ(owner_.closeStatus, KSTATUS_DISCONNECT_BY_REMOTE_USER);
    EXPECT_EQ(KytSharee_GetState(sharee_), KYT_SHARED_STATE_FINAL);
}

TEST_F(ShareeLoopback, TerminateFromTheViewer)
{
    ASSERT_EQ(Connect(), 1) << sharer_->failure();
    ASSERT_TRUE(sharer_->WaitActive());
    ASSERT_EQ(KytSharee_Start(sharee_), 1);
    // Close is called with the threads running, and the test sees STATUS arrive before it frees
    // the session. TERMINATE is awaited only after Free. Because the owner asked for this close
    // itself, Closed is not expected, while Terminated still is.
    KytSharee_Close(sharee_, KSTATUS_DISCONNECT_BY_LOCAL_SYSTEM);
    ASSERT_TRUE(sharer_->WaitFor(KYT_STATUS_MSG, 1)) << "a requested close sends STATUS first";
    KytSharee_Free(sharee_);
    // Keeps TearDown from freeing the same session again.
    sharee_ = nullptr;
    ASSERT_TRUE(sharer_->WaitFor(KYT_TERMINATE_MSG, 1));
    EXPECT_EQ(owner_.closes, 0);
    EXPECT_EQ(owner_.terminated, 1);
    for (uint8_t type : {KYT_STATUS_MSG, KYT_TERMINATE_MSG}) {
        std::vector<kyt_test::Message> m = sharer_->Received(type);
        ASSERT_EQ(m.size(), 1u);
        KytStatus status = 0;
        // STATUS starts with the status value, while TERMINATE has four bytes ahead of it, so the
        // value sits in bytes 0 to 3 or 4 to 7. The size check comes first so that the copy stays
        // inside the body.
        const size_t offset = type == KYT_TERMINATE_MSG ? 4 : 0;
        ASSERT_GE(m[0].body.size(), offset + 4);
        std::memcpy(&status, m[0].body.data() + offset, 4);
        EXPECT_EQ(status, KSTATUS_DISCONNECT_BY_LOCAL_SYSTEM) << KytProto_GetMsgName(type);
    }
}

TEST_F(ShareeLoopback, RequestsThroughTheOperationSlots)
{
    ASSERT_EQ(Connect(), 1) << sharer_->failure();
    ASSERT_TRUE(sharer_->WaitActive());
    KytShared* shared = KytSharee_GetShared(sharee_);
    // The slots take their argument by pointer, and its type depends on the operation: an update
    // message for refresh and suppress, a uint16_t for system info.
    KytProtoUpdateMsg refresh{};
    refresh.flags = KYT_UPDATE_FLAG_DESKTOP;
    // A nonzero count makes the clearing visible: the body expected below ends in two zero bytes.
    refresh.count = 3; // cleared for a whole-desktop request
    EXPECT_GT(KytShared_CallOperation(shared, KYT_SHARED_OPERATION_REFRESH, &refresh), 0);
    KytProtoUpdateMsg suppress{};
    EXPECT_GT(KytShared_CallOperation(shared, KYT_SHARED_OPERATION_SUPPRESS, &suppress), 0);
    uint16_t info = KYT_SYSTEM_INFO_OS;
    EXPECT_GT(KytShared_CallOperation(shared, KYT_SHARED_OPERATION_SYSTEM_INFO, &info), 0);
    // Both update requests must have arrived before they are indexed; they are expected in the
    // order they were made, refresh and then suppress.
    ASSERT_TRUE(sharer_->WaitFor(KYT_UPDATE_MSG, 2));
    ASSERT_TRUE(sharer_->WaitFor(KYT_SYSTEM_MSG, 1));
    const std::vector<kyt_test::Message> updates = sharer_->Received(KYT_UPDATE_MSG);
    EXPECT_EQ(updates[0].body, (Bytes{KYT_UPDATE_REFRESH, KYT_UPDATE_FLAG_DESKTOP, 0, 0}));
    EXPECT_EQ(updates[1].body, (Bytes{KYT_UPDATE_SUPPRESS, 0, 0, 0}));
    const std::vector<kyt_test::Message> system = sharer_->Received(KYT_SYSTEM_MSG);
    ASSERT_GE(system[0].body.size(), 4u);
    EXPECT_EQ(system[0].body[0], KYT_SYSTEM_REQUEST);
    EXPECT_EQ(system[0].body[2], KYT_SYSTEM_INFO_OS);
}

} // namespace
