// KytService against the unattended service's stand-in over real ipc channels: connecting, mirroring each state
// change once, requests and replies, faults and stalls, the service dying and coming back, the channel host.
#include "services/service_control.h"

#include "core/capabilities.h"
#include "core/settings.h"
#include "core/vaz/vaz.h"
#include "fake_service.h"
#include "rtc/oauth.h"
#include "session/access_control.h"
#include "session/sharing.h"
#include "services/service_control_msg.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "utils/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace sc = service_control;
using M = sc::ServiceControlMessage;
using kyt_test::FakeService;
using kyt_test::WaitUntil;
using namespace std::chrono_literals;

namespace {

// What the callbacks saw.
struct Events {
    // Each callback below takes this lock before it records, so a callback on another thread
    // cannot change a vector while Read looks at it.
    std::mutex lock;
    // State, local id and url of each broker state in order of arrival. The texts are copied, so
    // they outlive the record the callback was given, and the optional keeps a null pointer apart
    // from an empty string.
    std::vector<std::tuple<uint32_t, std::optional<std::string>, std::optional<std::string>>> vaz;
    std::vector<std::pair<int32_t, std::string>> channels;
    std::vector<std::pair<uint16_t, uint16_t>> access;
    std::vector<std::pair<uint8_t, uint8_t>> sharer;
    int branding = 0;
    int connects = 0;
    int disconnects = 0;
    std::vector<std::pair<std::string, std::string>> pfp;
    // What OnPfp hands back as the application's decision. A test that changes it while the
    // service is connected does so inside Read, under the same lock.
    int32_t pfpAnswer = 1;

    // Runs f under the lock and returns its result by value, so the copy can be used after the
    // lock is released. The mutex is not recursive: f must not call Read again.
    template <typename F> auto Read(F f)
    {
        std::lock_guard<std::mutex> l(lock);
        return f(*this);
    }
};

// A null pointer becomes an empty optional, while "" stays a present, empty string; building a
// std::string from null directly would be undefined.
std::optional<std::string> Opt(const char* text)
{
    return text ? std::optional<std::string>(text) : std::nullopt;
}

// The context is the fixture's events_, passed at registration. The getters' pointers are turned
// into strings here, since info is only relied on during the call.
void OnVaz(void* context, const KytVazClientInfo* info)
{
    auto* e = static_cast<Events*>(context);
    std::lock_guard<std::mutex> l(e->lock);
    e->vaz.emplace_back(KytVazClientInfo_GetState(info), Opt(KytVazClientInfo_GetLocalId(info)),
                        Opt(KytVazClientInfo_GetUrl(info)));
}
// A null name is recorded as "", so the state change still shows up in the list.
void OnChannel(void* context, int32_t state, const char* name)
{
    auto* e = static_cast<Events*>(context);
    std::lock_guard<std::mutex> l(e->lock);
    e->channels.emplace_back(state, name ? name : "");
}
void OnAccess(void* context, uint16_t item, uint16_t state)
{
    auto* e = static_cast<Events*>(context);
    std::lock_guard<std::mutex> l(e->lock);
    e->access.emplace_back(item, state);
}
void OnSharer(void* context, uint8_t active, uint8_t paused)
{
    auto* e = static_cast<Events*>(context);
    std::lock_guard<std::mutex> l(e->lock);
    e->sharer.emplace_back(active, paused);
}
void OnBranding(void* context)
{
    auto* e = static_cast<Events*>(context);
    std::lock_guard<std::mutex> l(e->lock);
    ++e->branding;
}
void OnConnect(void* context)
{
    auto* e = static_cast<Events*>(context);
    std::lock_guard<std::mutex> l(e->lock);
    ++e->connects;
}
void OnDisconnect(void* context)
{
    auto* e = static_cast<Events*>(context);
    std::lock_guard<std::mutex> l(e->lock);
    ++e->disconnects;
}
// The only callback whose result matters: it returns to the peer that asked. Name and text go
// straight into std::string, so neither may be null. The answer is read under the same lock that
// guards the record.
int32_t OnPfp(void* context, const char* name, const char* text)
{
    auto* e = static_cast<Events*>(context);
    std::lock_guard<std::mutex> l(e->lock);
    e->pfp.emplace_back(name, text);
    return e->pfpAnswer;
}

// The functions that write and read the channel, access control and sharer records, handed over as
// one table. It has static storage, so the installed pointer stays valid for the whole run.
const KytServiceStateSink kSink{KytChannelInfo_SetChannelState, KytAccessControl_SetList, KytAccessControl_GetDef,
                                KytSharerInfo_SetSharing, KytSharerInfo_SetSharingPaused};

class ServiceControl : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(runtime_.ok());
        setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1); // endpoints private to this test
        KytService_InstallStateSink(&kSink);
        ASSERT_TRUE(fake_.Start());
        service_ = KytService_Get();
        ASSERT_NE(service_, nullptr);
        // Each function is wrapped in the type that belongs to its event, which lets the
        // registration compare the two; the mismatched pair at the end of this block is turned
        // down for that reason.
        ASSERT_TRUE(KytService_RegisterCallback(service_, KYT_SERVICE_ON_VAZ_STATE_CHANGE,
                                                KytServiceVazStateChangeFn(OnVaz), &events_));
        ASSERT_TRUE(KytService_RegisterCallback(service_, KYT_SERVICE_ON_CHANNEL_STATE_CHANGE,
                                                KytServiceChannelStateChangeFn(OnChannel), &events_));
        ASSERT_TRUE(KytService_RegisterCallback(service_, KYT_SERVICE_ON_ACCESS_CONTROL_STATE_CHANGE,
                                                KytServiceAccessControlStateChangeFn(OnAccess), &events_));
        ASSERT_TRUE(KytService_RegisterCallback(service_, KYT_SERVICE_ON_SHARER_STATE_CHANGE,
                                                KytServiceSharerStateChangeFn(OnSharer), &events_));
        ASSERT_TRUE(KytService_RegisterCallback(service_, KYT_SERVICE_ON_CLIENT_BRANDING_CHANGE,
                                                KytServiceEventFn(OnBranding), &events_));
        ASSERT_TRUE(KytService_RegisterCallback(service_, KYT_SERVICE_ON_CONNECT, KytServiceEventFn(OnConnect),
                                                &events_));
        ASSERT_TRUE(KytService_RegisterCallback(service_, KYT_SERVICE_ON_DISCONNECT, KytServiceEventFn(OnDisconnect),
                                                &events_));
        ASSERT_TRUE(KytService_RegisterCallback(service_, KYT_SERVICE_ON_PFP_NEGOTIATE,
                                                KytServicePfpNegotiateFn(OnPfp), &events_));
        // A function of the wrong type is refused.
        EXPECT_FALSE(KytService_RegisterCallback(service_, KYT_SERVICE_ON_CONNECT, KytServicePfpNegotiateFn(OnPfp),
                                                 &events_));
        // A result of 1 only says that dialing began; the connection itself shows up later, hence
        // the waits that follow.
        ASSERT_EQ(KytService_Connect(service_), 1);
        ASSERT_TRUE(WaitUntil([&] { return KytService_IsConnected(service_); }, 10s));
        ASSERT_TRUE(fake_.WaitForClient());
        ASSERT_TRUE(fake_.WaitForSubscriber());
    }

    void TearDown() override
    {
        // GoogleTest runs TearDown even after a fatal failure in SetUp, so service_ may still be
        // null. The expected 0 means this was the last reference; a test that took one more and
        // kept it would fail here.
        if (service_) {
            EXPECT_EQ(KytService_Release(), 0);
        }
        fake_.Stop();
        fake_.StopChannelHost();
        KytService_InstallStateSink(nullptr);
        unsetenv("XDG_RUNTIME_DIR");
    }

    // Publishes until the subscriber's first message arrives (a subscription can lag its pipe), then waits for
    // the reaction.
    template <typename P, typename D> bool PublishUntil(P publish, D done)
    {
        // Each round publishes once and gives the reaction 200 ms, for up to 10 s in all. The same
        // message can therefore go out several times, so callers must accept duplicates and
        // compare with >= instead of ==.
        return WaitUntil(
            [&] {
                // Checked before publishing again, because the reaction to the previous round may
                // have come just after its 200 ms ran out.
                if (done())
                    return true;
                publish();
                return WaitUntil(done, 200ms);
            },
            10s, 0ms);
    }

    kyt_test::TempDir runtime_{"kyt_svcctl"};
    FakeService fake_;
    // The registered callbacks hold this object's address. TearDown releases the service before
    // the fixture's members are destroyed, so no callback is left with a dangling context.
    Events events_;
    KytService* service_ = nullptr;
};

TEST_F(ServiceControl, ConnectsAndMirrorsEachStateChangeOnce)
{
    EXPECT_TRUE(WaitUntil([&] { return events_.Read([](Events& e) { return e.connects; }) == 1; }, 10s));
    EXPECT_EQ(KytService_GetVazId(service_), nullptr); // nothing reported yet

    // Goes over the control channel to this one client, so unlike the broadcasts below it is sent
    // once and must give exactly one event.
    ASSERT_TRUE(fake_.PushVazState({3, "machine-1", "https://vaz.example", "via relay"}));
    ASSERT_TRUE(WaitUntil([&] { return events_.Read([](Events& e) { return e.vaz.size(); }) == 1; }, 10s));
    EXPECT_EQ(events_.vaz[0], std::make_tuple(3u, Opt("machine-1"), Opt("https://vaz.example")));
    EXPECT_STREQ(KytService_GetVazId(service_), "machine-1");
    EXPECT_STREQ(KytService_GetVazUrl(service_), "https://vaz.example");
    // This record belongs to the caller and must be freed. It is also the way to see the
    // connection info, which OnVaz does not record.
    KytVazClientInfo* copy = KytService_GetVazState(service_);
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(KytVazClientInfo_GetConnectionInfo(copy), "via relay");
    KytVazClientInfo_Free(copy);

    // The broadcast: a global broker state, then messages for this process and for another one.
    const uint64_t self = static_cast<uint64_t>(getpid());
    ASSERT_TRUE(PublishUntil([&] { fake_.PublishVazState({2, "machine-2", "https://b", ""}); },
                             [&] { return events_.Read([](Events& e) { return e.vaz.size(); }) >= 2; }));
    EXPECT_EQ(std::get<1>(events_.Read([](Events& e) { return e.vaz[1]; })), Opt("machine-2"));
    // PublishUntil may have sent the state more than once, so the number seen is read here instead
    // of being taken as 2.
    const size_t vazSeen = events_.Read([](Events& e) { return e.vaz.size(); });

    ASSERT_TRUE(fake_.PublishChannelState(self + 1, 4, "KytChat")); // another instance's: ignored
    // One publish is enough from here on, since the loop above has shown that the subscription is
    // live.
    ASSERT_TRUE(fake_.PublishChannelState(self, 2, "KytExec"));
    ASSERT_TRUE(fake_.PublishAccessControlState(self + 1, 1, 1));
    // The two bytes differ, so a cut or swapped value would show: 0x0102 would arrive as 0x0002 or
    // 0x0201.
    ASSERT_TRUE(fake_.PublishAccessControlState(self, 3, 0x0102));
    ASSERT_TRUE(fake_.Publish(std::vector<uint8_t>{0x03, 0, 0, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 1})); // 13 bytes
    ASSERT_TRUE(fake_.PublishSharerState(self, true, false));
    ASSERT_TRUE(fake_.PublishClientBranding());
    // Branding is published last and serves as the marker: once it has arrived, the messages sent
    // before it are expected to have been handled, and the lists can be compared exactly.
    ASSERT_TRUE(WaitUntil([&] { return events_.Read([](Events& e) { return e.branding; }) == 1; }, 10s));

    // All the lists are compared under one lock, so they belong to the same moment. Neither the
    // messages for self + 1 nor the 13-byte one may have left an entry.
    events_.Read([&](Events& e) {
        EXPECT_EQ(e.vaz.size(), vazSeen);
        EXPECT_EQ(e.channels, (std::vector<std::pair<int32_t, std::string>>{{2, "KytExec"}}));
        EXPECT_EQ(e.access, (std::vector<std::pair<uint16_t, uint16_t>>{{3, 0x0102}}));
        EXPECT_EQ(e.sharer, (std::vector<std::pair<uint8_t, uint8_t>>{{1, 0}}));
        EXPECT_EQ(e.branding, 1);
        EXPECT_EQ(e.connects, 1);
        EXPECT_EQ(e.disconnects, 0);
        return 0;
    });
}

TEST_F(ServiceControl, RequestsCarryTheirFieldsAndReturnTheReplies)
{
    // Three different values, one of them negative, show that each request gets its own reply and
    // that the sign survives the trip.
    fake_.SetResult(M::SuspendClient, 7);
    fake_.SetResult(M::ResumeClient, -5);
    fake_.SetResult(M::SendAccessControlNotification, 9);
    EXPECT_EQ(KytService_SuspendClient(service_), 7);
    EXPECT_EQ(KytService_ResumeClient(service_), -5);
    EXPECT_EQ(KytService_SendAccessControlNotification(service_, 3, 1), 9);
    EXPECT_EQ(std::get<sc::AccessControlNotification>(fake_.Last(M::SendAccessControlNotification)->body),
              (sc::AccessControlNotification{3, 1}));

    EXPECT_EQ(KytService_SetInvitationPassword(service_, "invite-me"), 1);
    EXPECT_EQ(KytService_SendReloadSettings(service_), 1);
    EXPECT_EQ(KytService_DisconnectClient(service_), 1);
    KytSettings* settings = KytSettings_New(0, nullptr);
    ASSERT_NE(settings, nullptr);
    KytSettings_SetAllowNoPassword(settings, false);
    KytSettings_SetAllowPersonalPassword(settings, true);
    KytSettings_SetPersonalPassword(settings, "personal");
    // The three password settings travel together as one SetAuthInfo message, compared below as
    // {false, true, "personal"}.
    EXPECT_EQ(KytService_SetClientSettings(service_, settings), 1);
    ASSERT_TRUE(fake_.WaitForCount(M::SetAuthInfo, 1));
    ASSERT_TRUE(fake_.WaitForCount(M::DisconnectClient, 1));
    EXPECT_EQ(std::get<std::string>(fake_.Last(M::SetInvitationPassword)->body), "invite-me");
    EXPECT_EQ(fake_.Count(M::ReloadSettings), 1);
    EXPECT_EQ(std::get<sc::AuthInfo>(fake_.Last(M::SetAuthInfo)->body), (sc::AuthInfo{false, true, "personal"}));

    // A password longer than its field is refused, never sent cut.
    const std::string tooLong(65, 'x');
    kyt_test::LogCapture log;
    // 65 characters is one more than the field holds, the smallest length that must be refused.
    EXPECT_EQ(KytService_SetInvitationPassword(service_, tooLong.c_str()), -1);
    KytSettings_SetPersonalPassword(settings, tooLong.c_str());
    EXPECT_EQ(KytService_SetClientSettings(service_, settings), -1);
    EXPECT_EQ(log.Count(KYT_LOG_ERROR, "more than the 64 its field holds"), 2);
    EXPECT_EQ(KytService_SendReloadSettings(service_), 1); // a later message, to be sure nothing else came
    ASSERT_TRUE(fake_.WaitForCount(M::ReloadSettings, 2));
    // Both counts are still those of the accepted calls, although the later reload has arrived:
    // the two refused passwords were never sent.
    EXPECT_EQ(fake_.Count(M::SetInvitationPassword), 1);
    EXPECT_EQ(fake_.Count(M::SetAuthInfo), 1);
    KytSettings_Free(settings);
}

TEST_F(ServiceControl, RegistrationRepliesMapToTheirResultCodes)
{
    KytOAuthClient* oauth = KytOAuthClient_New();
    ASSERT_NE(oauth, nullptr);
    KytOAuthClient_SetDeviceCode(oauth, "device-code");
    KytOAuthClient_SetBaseUrl(oauth, "https://id.example");
    KytOAuthClient_SetClientId(oauth, "client");
    KytOAuthClient_SetScope(oauth, "openid");

    // A reply, the code expected for it, and the debug text it must log; a null log means that
    // nothing is checked there.
    struct Case {
        sc::BrokerReply reply;
        int code;
        const char* log;
    };
    // The result is looked at before the http status: {1, 401} is a success although the status is
    // 401. With result 0 the status decides, so 401 and 403 get their own codes, while 500 is a
    // plain failure that is also logged. {-2, 0} is a refusal, and {0, 0} a failure without the
    // log line.
    const std::vector<Case> cases = {
        {{1, 200}, KYT_SERVICE_REGISTRATION_SUCCESS, nullptr},
        {{1, 401}, KYT_SERVICE_REGISTRATION_SUCCESS, nullptr},
        {{0, 401}, KYT_SERVICE_REGISTRATION_HTTP_401, nullptr},
        {{0, 403}, KYT_SERVICE_REGISTRATION_HTTP_403, nullptr},
        {{0, 500}, KYT_SERVICE_REGISTRATION_FAILURE, "unmapped http response 500"},
        {{-2, 0}, KYT_SERVICE_REGISTRATION_REFUSED, nullptr},
        {{0, 0}, KYT_SERVICE_REGISTRATION_FAILURE, nullptr},
    };
    for (const auto& c : cases) {
        // Names the failing case by one number: {0, 403} gives 403, {1, 401} gives 1401 and {-2,
        // 0} gives -2000.
        SCOPED_TRACE(c.reply.result * 1000 + c.reply.httpStatus);
        for (M code : {M::RegisterMachine, M::UnregisterMachine, M::EnrollMachineWithToken, M::EnrollMachineWithId})
            fake_.SetBrokerReply(code, c.reply);
        // Created anew for each case, so the count starts from zero; the 4 expected below is one
        // line for each of the four requests.
        kyt_test::LogCapture log;
        EXPECT_EQ(KytService_RegisterMachine(service_, oauth, "https://vaz.example"), c.code);
        EXPECT_EQ(KytService_UnregisterMachine(service_, oauth, "https://vaz.example"), c.code);
        // The null url is legal and is sent as an empty string, as the last EnrollMachineWithToken
        // body shows after the loop.
        EXPECT_EQ(KytService_EnrollMachineWithToken(service_, "token", nullptr), c.code);
        EXPECT_EQ(KytService_EnrollMachineWithId(service_, "token-id", "https://vaz.example"), c.code);
        if (c.log) {
            EXPECT_EQ(log.Count(KYT_LOG_DEBUG, c.log), 4);
        }
    }
    EXPECT_EQ(std::get<sc::MachineRegistration>(fake_.Last(M::RegisterMachine)->body),
              (sc::MachineRegistration{"device-code", "https://id.example", "client", "openid", "https://vaz.example"}));
    EXPECT_EQ(std::get<sc::EnrollWithToken>(fake_.Last(M::EnrollMachineWithToken)->body),
              (sc::EnrollWithToken{"token", ""}));
    EXPECT_EQ(KytService_RegisterMachine(service_, nullptr, "https://vaz.example"), KYT_SERVICE_REGISTRATION_FAILURE);

    bool registered = true;
    // Here the answer comes in two parts: results 0 and 1 both return 0 and set the flag to false
    // or true, while another result, such as 3, is returned itself. The flag pointer may be null.
    fake_.SetBrokerReply(M::IsMachineRegistered, {0, 0});
    EXPECT_EQ(KytService_IsMachineRegistered(service_, "https://vaz.example", &registered), 0);
    EXPECT_FALSE(registered);
    fake_.SetBrokerReply(M::IsMachineRegistered, {1, 0});
    EXPECT_EQ(KytService_IsMachineRegistered(service_, "https://vaz.example", &registered), 0);
    EXPECT_TRUE(registered);
    fake_.SetBrokerReply(M::IsMachineRegistered, {3, 403});
    EXPECT_EQ(KytService_IsMachineRegistered(service_, "https://vaz.example", nullptr), 3);
    KytOAuthClient_Free(oauth);
}

TEST_F(ServiceControl, FetchingChannelStatesStopsAtTheFirstFailure)
{
    fake_.SetChannelState("KytClipboard", 2);
    fake_.SetChannelState("KytExec", 3); // never asked: the fetch ends before it
    KytChannelInfo* info = KytChannelInfo_NewInternal();
    ASSERT_NE(info, nullptr);
    kyt_test::LogCapture log;
    EXPECT_EQ(KytService_FetchCurrentChannelState(service_, info), -1);
    EXPECT_EQ(KytChannelInfo_GetChannelState(info, "KytClipboard"), 2);
    // 7 is what info reports for a channel that was never given a state.
    EXPECT_EQ(KytChannelInfo_GetChannelState(info, "KytExec"), 7);
    EXPECT_EQ(fake_.Count(M::GetChannelState), 2);
    EXPECT_EQ(log.Count(KYT_LOG_ERROR, "Call to GetChannelState failed for KytFileTransfer"), 1);

    fake_.SetChannelState("KytFileTransfer", 9); // beyond the states: skipped
    fake_.SetChannelState("KytChat", 6);
    // An out-of-range state is not a failure: the 9 is dropped, KytFileTransfer keeps its 7, and
    // the fetch goes on to the remaining channels and returns 1.
    EXPECT_EQ(KytService_FetchCurrentChannelState(service_, info), 1);
    EXPECT_EQ(KytChannelInfo_GetChannelState(info, "KytExec"), 3);
    EXPECT_EQ(KytChannelInfo_GetChannelState(info, "KytFileTransfer"), 7);
    EXPECT_EQ(KytChannelInfo_GetChannelState(info, "KytChat"), 6);
    KytChannelInfo_Free(info);
}

// A failed answer is no state: the item keeps what it had (or has none), never "all flags set".
TEST_F(ServiceControl, AFailedAccessControlAnswerKeepsTheLastKnownState)
{
    // Item 2 gets flags of its own, so a value stored under the wrong item would be noticed.
    for (uint16_t item = 1; item <= 6; ++item)
        fake_.SetAccessControlState(item, item == 2 ? 0x0002 : 0x0001);
    KytAccessControl* ac = KytAccessControl_New(1);
    ASSERT_NE(ac, nullptr);
    EXPECT_EQ(KytService_FetchCurrentAccessControlState(service_, ac), 1);
    ASSERT_NE(KytAccessControl_GetDef(ac, 2), nullptr);
    EXPECT_EQ(KytAccessControl_GetDef(ac, 2)->flags, 0x02);

    // Item 2 fails alone: it keeps 0x02 (not 0xFF) while item 1 takes its new state.
    fake_.ForgetAccessControlState(2);
    fake_.SetAccessControlState(1, 0x0004);
    // Still 1, because other items answered. Unlike the channel fetch, one failed item does not
    // end the round.
    EXPECT_EQ(KytService_FetchCurrentAccessControlState(service_, ac), 1);
    ASSERT_NE(KytAccessControl_GetDef(ac, 1), nullptr);
    EXPECT_EQ(KytAccessControl_GetDef(ac, 1)->flags, 0x04);
    ASSERT_NE(KytAccessControl_GetDef(ac, 2), nullptr);
    EXPECT_EQ(KytAccessControl_GetDef(ac, 2)->flags, 0x02);
    EXPECT_EQ(KytAccessControl_GetDef(ac, 2)->reserved, 0x00);

    // An access control that knew nothing of item 2 has none afterwards.
    KytAccessControl* fresh = KytAccessControl_New(1);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(KytService_FetchCurrentAccessControlState(service_, fresh), 1);
    EXPECT_EQ(KytAccessControl_GetDef(fresh, 2), nullptr);
    // Item 6 comes after the failing item 2, so its presence shows that the fetch carried on past
    // the failure.
    ASSERT_NE(KytAccessControl_GetDef(fresh, 6), nullptr);
    EXPECT_EQ(KytAccessControl_GetDef(fresh, 6)->flags, 0x01);

    // Nothing answers: the access control is left as it was.
    fake_.SetFault(M::GetAccessControlState, FakeService::Fault::ErrorReply);
    KytAccessControlList list{};
    // The two calls report the same failure differently: the list call returns 0, the fetch -1.
    EXPECT_EQ(KytService_GetAccessControlList(service_, &list), 0);
    EXPECT_EQ(KytService_FetchCurrentAccessControlState(service_, ac), -1);
    ASSERT_NE(KytAccessControl_GetDef(ac, 1), nullptr);
    EXPECT_EQ(KytAccessControl_GetDef(ac, 1)->flags, 0x04);
    KytAccessControl_Free(fresh);
    KytAccessControl_Free(ac);
}

TEST_F(ServiceControl, SharerStateIsAskedOnlyWhileConnected)
{
    fake_.SetSharer(true, true);
    KytSharerInfo* info = KytSharerInfo_NewInternal();
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(KytService_FetchCurrentSharerState(service_, info), 1);
    EXPECT_TRUE(KytSharerInfo_IsSharing(info));
    EXPECT_TRUE(KytSharerInfo_IsSharingPaused(info));
    EXPECT_EQ(fake_.Count(M::IsSharerActive), 1);

    fake_.Stop();
    // The client notices the loss some time after Stop returns; asking earlier could still take
    // the connected path.
    ASSERT_TRUE(WaitUntil([&] { return !KytService_IsConnected(service_); }, 10s));
    // Being disconnected counts as an answer, not an error: the call returns 1 and clears both
    // flags, which were true from the first fetch.
    EXPECT_EQ(KytService_FetchCurrentSharerState(service_, info), 1);
    EXPECT_FALSE(KytSharerInfo_IsSharing(info));
    EXPECT_FALSE(KytSharerInfo_IsSharingPaused(info));
    KytSharerInfo_Free(info);
}

TEST_F(ServiceControl, FaultyRepliesAndStallsFailTheRequest)
{
    // In the stall case each request runs until its time-out, so short ones keep the test quick.
    KytService_SetRequestTimeouts(service_, 300, 300);
    struct Case {
        FakeService::Fault fault;
        const char* name;
    };
    for (const Case& c : {Case{FakeService::Fault::WrongLength, "wrong length"},
                          Case{FakeService::Fault::Stall, "stall"}}) {
        SCOPED_TRACE(c.name);
        fake_.SetFault(c.fault);
        fake_.SetResult(M::SuspendClient, 4);
        fake_.SetSharer(true, true);
        EXPECT_EQ(KytService_SuspendClient(service_), -1);
        EXPECT_EQ(KytService_SendAccessControlNotification(service_, 1, 1), -1);
        KytAccessControlList list{};
        EXPECT_EQ(KytService_GetAccessControlList(service_, &list), 0);
        EXPECT_EQ(KytService_EnrollMachineWithToken(service_, "t", "https://vaz"), KYT_SERVICE_REGISTRATION_FAILURE);
        // Starts as true so that a write of false on failure would be seen.
        bool registered = true;
        EXPECT_EQ(KytService_IsMachineRegistered(service_, "https://vaz", &registered),
                  KYT_SERVICE_REGISTRATION_FAILURE);
        EXPECT_TRUE(registered); // untouched on failure
    }
    // The error reply is a valid i32 -1 but no byte or broker answer.
    fake_.SetFault(FakeService::Fault::ErrorReply);
    fake_.SetSharer(true, true);
    KytSharerInfo* info = KytSharerInfo_NewInternal();
    EXPECT_EQ(KytService_FetchCurrentSharerState(service_, info), 1);
    EXPECT_FALSE(KytSharerInfo_IsSharing(info));
    KytSharerInfo_Free(info);
    EXPECT_EQ(KytService_RegisterMachine(service_, nullptr, "u"), KYT_SERVICE_REGISTRATION_FAILURE);

    // A healthy stand-in again: the channel still works.
    fake_.SetFault(FakeService::Fault::None);
    EXPECT_EQ(KytService_SuspendClient(service_), 4);
}

TEST_F(ServiceControl, TheServiceDyingAndComingBack)
{
    // Gives the client an id to lose, so that the null after the disconnect means something.
    ASSERT_TRUE(fake_.PushVazState({3, "machine-1", "https://vaz", ""}));
    ASSERT_TRUE(WaitUntil([&] { return KytService_GetVazId(service_) != nullptr; }, 10s));

    fake_.Stop();
    ASSERT_TRUE(WaitUntil([&] { return events_.Read([](Events& e) { return e.disconnects; }) == 1; }, 10s));
    events_.Read([](Events& e) {
        // Losing the service is also reported as a broker state: 5, without id or url. The wait
        // above was for the disconnect event, so this state must have been delivered by the time
        // that event is seen.
        EXPECT_EQ(e.vaz.back(), std::make_tuple(5u, std::optional<std::string>(), std::optional<std::string>()));
        return 0;
    });
    EXPECT_EQ(KytService_GetVazId(service_), nullptr);
    EXPECT_FALSE(KytService_IsConnected(service_));
    KytService_SetRequestTimeouts(service_, 200, 200);
    EXPECT_EQ(KytService_SuspendClient(service_), -1); // nobody there: fails after its time-out
    EXPECT_EQ(KytService_EnrollMachineWithId(service_, "id", "u"), KYT_SERVICE_REGISTRATION_FAILURE);

    // Set before the restart so that the first request after reconnecting already finds its
    // answer.
    fake_.SetResult(M::SuspendClient, 12);
    ASSERT_TRUE(fake_.Start()); // back on the same endpoints: the client dials again by itself
    // The first connect came from SetUp, so 2 means exactly one reconnection, with no second call
    // to KytService_Connect.
    ASSERT_TRUE(WaitUntil([&] { return events_.Read([](Events& e) { return e.connects; }) == 2; }, 10s));
    ASSERT_TRUE(WaitUntil([&] { return KytService_IsConnected(service_); }, 10s));
    // The 200 used while nobody answered could be too short for a real reply on a connection that
    // has just come back.
    KytService_SetRequestTimeouts(service_, 10000, 60000);
    EXPECT_EQ(KytService_SuspendClient(service_), 12);
    // The id was cleared on disconnect and is known again only once the service reports it.
    ASSERT_TRUE(fake_.PushVazState({3, "machine-1", "https://vaz", ""}));
    ASSERT_TRUE(WaitUntil([&] { return KytService_GetVazId(service_) != nullptr; }, 10s));
}

TEST_F(ServiceControl, PermissionIsAskedOfTheRegisteredHandler)
{
    events_.pfpAnswer = 1;
    // The handler's return value travels back as the reply, so 1 here is events_.pfpAnswer seen
    // from the service's side.
    EXPECT_EQ(fake_.AskPfpNegotiate("Ann's laptop", "please"), 1);
    events_.Read([](Events& e) {
        EXPECT_EQ(e.pfp, (std::vector<std::pair<std::string, std::string>>{{"Ann's laptop", "please"}}));
        return 0;
    });
    // The assignment is made inside Read to hold the lock, since OnPfp may read the answer on
    // another thread.
    events_.Read([](Events& e) { return e.pfpAnswer = 0; });
    EXPECT_EQ(fake_.AskPfpNegotiate("Bob", ""), 0);
    // Registering null removes the handler and succeeds. The service then gets -1, which it can
    // tell apart from a handler's refusal, 0.
    ASSERT_TRUE(KytService_RegisterCallback(service_, KYT_SERVICE_ON_PFP_NEGOTIATE, nullptr, nullptr));
    EXPECT_EQ(fake_.AskPfpNegotiate("Eve", ""), -1); // nobody in the application answers
}

TEST_F(ServiceControl, MalformedMessagesFromTheServiceAreDropped)
{
    kyt_test::LogCapture log;
    auto getChannel = sc::encode_get_channel_state("KytChat");
    ASSERT_TRUE(getChannel);
    // The pointer leads into the message's own buffer, so the bytes are copied into request before
    // the message is freed.
    const uint8_t* d = KytNngMessage_GetData(getChannel.value());
    const std::vector<uint8_t> request(d, d + KytNngMessage_GetLength(getChannel.value()));
    KytNngMessage_Free(getChannel.value());

    // Four 0xFF bytes are the 32-bit value -1. A bad question still gets this reply, so the asking
    // side is not left waiting.
    EXPECT_EQ(fake_.AskRaw(request), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(fake_.AskRaw({0x10, 0x00}), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));
    std::vector<uint8_t> pfpShort(517, 0); // OnPfpNegotiate one byte short
    pfpShort[0] = 0x10;
    EXPECT_EQ(fake_.AskRaw(pfpShort), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));
    ASSERT_TRUE(fake_.PushRaw(request));                                  // a request code as a notification
    ASSERT_TRUE(fake_.PushRaw(std::vector<uint8_t>{0x01, 0, 0, 0, 3, 0})); // a broker state cut short
    ASSERT_TRUE(fake_.PushVazState({1, "after", "u", ""}));                // the channel still works
    // Notifications have no reply, so the proof is indirect: only the good state reached the
    // callback, and the log below names the dropped ones.
    ASSERT_TRUE(WaitUntil([&] { return events_.Read([](Events& e) { return e.vaz.size(); }) == 1; }, 10s));
    EXPECT_STREQ(KytService_GetVazId(service_), "after");
    // The same request was sent twice, once as a question and once as a notification, and each
    // must leave a warning.
    EXPECT_GE(log.Count(KYT_LOG_WARN, "unexpected message GetChannelState"), 2);
    EXPECT_GE(log.Count(KYT_LOG_WARN, "invalid message length"), 2);
}

TEST_F(ServiceControl, TheChannelHostIsDialedOnFirstUseAndAgainAfterAFailure)
{
    // This first use dials and fails; the failure must not stick, because the same call has to
    // succeed once the host is there.
    EXPECT_EQ(KytService_ShowChatWindow(service_), -1); // no channel host listens
    ASSERT_TRUE(fake_.StartChannelHost());
    // The dial is at once, the pipe shows a moment later; sends do not block, so each waits for the last.
    ASSERT_TRUE(WaitUntil([&] { return KytService_ShowChatWindow(service_) == 1; }, 10s));
    ASSERT_TRUE(fake_.WaitForChannelHost(1));
    ASSERT_TRUE(WaitUntil([&] { return KytService_ShowFileTransfers(service_) == 1; }, 10s));
    ASSERT_TRUE(fake_.WaitForChannelHost(2));
    ASSERT_TRUE(WaitUntil([&] { return KytService_SendFile(service_) == 1; }, 10s));
    ASSERT_TRUE(fake_.WaitForChannelHost(3));
    // One code for each call, in call order: chat window 4, file transfers 2, send file 3. The
    // exact match also shows that the failed tries in the loops above delivered nothing.
    EXPECT_EQ(fake_.ChannelHostReceived(), (std::vector<uint32_t>{4, 2, 3}));
}

TEST(ServiceControlRecord, ReferencesKeepTheRecordAndTheLastReleaseFreesIt)
{
    EXPECT_EQ(KytService_Release(), 0); // nothing to release
    KytService* first = KytService_Get();
    ASSERT_NE(first, nullptr);
    // The second Get returns the same record and adds a reference, so the first Release leaves 1
    // and the record stays usable until the next one brings it to 0.
    EXPECT_EQ(KytService_Get(), first);
    EXPECT_EQ(KytService_Release(), 1);
    // The state can be set without a connection, and the connection info may be null.
    KytService_UpdateVazState(first, 3, "id", "url", nullptr);
    EXPECT_STREQ(KytService_GetVazId(first), "id");
    EXPECT_EQ(KytService_Release(), 0);
    KytService* second = KytService_Get();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(KytService_GetVazId(second), nullptr); // a fresh record
    // Without a control channel every operation fails as its result says.
    EXPECT_EQ(KytService_SuspendClient(second), -1);
    EXPECT_EQ(KytService_SendReloadSettings(second), -1);
    EXPECT_EQ(KytService_IsMachineRegistered(second, "u", nullptr), KYT_SERVICE_REGISTRATION_FAILURE);
    EXPECT_FALSE(KytService_IsConnected(second));
    // Nobody registered a handler on this record, so the answer is -1, as it is after a handler is
    // removed.
    EXPECT_EQ(KytService_OnPfpNegotiate(second, "n", "t"), -1);
    // Balances the last Get, so no record is carried over into a test that runs later in the same
    // process.
    EXPECT_EQ(KytService_Release(), 0);
}

} // namespace
