// The main window beside the unattended service (its loopback stand-in): the mode chosen at creation, each state
// the service reports reaching the window, the service dying and coming back, and the window letting go of it.
#include <gtest/gtest.h>
#include <mbedtls/x509_crt.h>

#include "app/main_window.h"
#include "app/main_window_commands.h"
#include "app/main_window_invitation.h"
#include "app/main_window_internal.h"
#include "app/main_window_service.h"
#include "app_fixture.h"
#include "client/invitation.h"
#include "core/urlprotocol.h"
#include "core/settings.h"
#include "rtc/webpki.h"
#include "fake_service.h"
#include "services/service_control.h"
#include "services/service_control_msg.h"
#include "support/fake_services.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "rtc/nng_socket.h"
#include "platform/ui/window.h"
#include "ui/element.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using kyt_test::Pump;
using kyt_test::WaitUntil;
using Code = service_control::ServiceControlMessage;
using namespace kyt::win;

class ServiceMode : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(runtime_.ok());
        setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1); // the service's endpoints private to this test
        // The system folder of the service's instance lock, private too.
        const char* system = std::getenv("DREX_SYSTEM_PATH");
        if (system)
            savedSystem_ = system;
        setenv("DREX_SYSTEM_PATH", runtime_.Path("system").c_str(), 1);
    }
    void TearDown() override
    {
        fake_.Stop();
        unsetenv("XDG_RUNTIME_DIR");
        if (savedSystem_)
            setenv("DREX_SYSTEM_PATH", savedSystem_->c_str(), 1);
        else
            unsetenv("DREX_SYSTEM_PATH");
    }
    // The stand-in with states of its own, so that the window's fetch at connect can be told from its defaults.
    void StartService()
    {
        fake_.SetChannelState("KytClipboard", 3);
        fake_.SetChannelState("KytFileTransfer", 2);
        fake_.SetChannelState("KytExec", 1);
        fake_.SetChannelState("KytChat", 4);
        for (uint16_t item = 1; item <= 6; ++item)
            fake_.SetAccessControlState(item, item == 2 ? 0x02 : 0x01);
        ASSERT_TRUE(fake_.Start());
    }
    bool UiUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s)
    {
        return WaitUntil(
            [&] {
                Pump();
                return done();
            },
            timeout);
    }
    // Broadcasts reach a subscriber only once its subscription has settled: sent again until they arrive.
    template <typename P> bool PublishUntil(P publish, const std::function<bool()>& done)
    {
        return WaitUntil(
            [&] {
                Pump();
                if (done())
                    return true;
                publish();
                return UiUntil(done, 200ms);
            },
            10s, 0ms);
    }

    kyt_test::TempDir runtime_{"kyt_svcmode"};
    std::optional<std::string> savedSystem_;
    kyt_test::FakeService fake_;
    kyt_test::EnglishTexts texts_;
};

// The service's lock file with nothing holding it (what a service that ended leaves behind), beside a socket file
// of its broadcast endpoint that nothing listens on.
void LeaveStaleService()
{
    const std::string folder = std::getenv("DREX_SYSTEM_PATH");
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    const int lock = ::open((folder + "/KytServiceInstance.lock").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(lock, 0);
    ::close(lock);
    char url[KYT_NNG_URL_SIZE] = {};
    ASSERT_GT(KytNngTransport_FormatUrl(url, sizeof(url), KYT_NNG_TRANSPORT_IPC, "drex_service_broadcast"), 0);
    const std::string path = url + std::strlen("ipc://");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof(address.sun_path));
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    ::close(fd);
}

TEST_F(ServiceMode, TheModeFollowsWhetherTheServiceHoldsItsLock)
{
    const struct {
        const char* name;
        int setup; // 0 nothing, 1 what an ended service leaves, 2 the running stand-in
        bool serviceMode;
    } cases[] = {{"no service", 0, false}, {"ended service", 1, false}, {"running", 2, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.setup == 1)
            LeaveStaleService();
        if (c.setup == 2)
            StartService();
        EXPECT_EQ(KytService_IsServiceRunning(), c.serviceMode);
        kyt_test::SharerPlatform settings;
        kyt_test::MainWindowGuard w(settings.s);
        ASSERT_NE(w.get(), nullptr);
        EXPECT_EQ(w->serviceMode, c.serviceMode);
        // The service hosts the sessions: no server of the window's own, and a client of the service instead.
        EXPECT_EQ(w->server == nullptr, c.serviceMode);
        EXPECT_EQ(w->service != nullptr, c.serviceMode);
    }
}

TEST_F(ServiceMode, EachReportOfTheServiceReachesTheWindow)
{
    StartService();
    kyt_test::SharerPlatform settings;
    KytSettings_SetAllowPersonalPassword(settings.s, true);
    kyt_test::MainWindowGuard w(settings.s);
    ASSERT_NE(w.get(), nullptr);
    ASSERT_TRUE(w->serviceMode);
    ASSERT_TRUE(fake_.WaitForClient());
    // At connect the window asks for everything and sends its settings.
    ASSERT_TRUE(fake_.WaitForCount(Code::SetAuthInfo, 1));
    EXPECT_EQ(KytMainWindow_ServiceChannelState(w.get(), "KytClipboard"), 3);
    EXPECT_EQ(KytMainWindow_ServiceChannelState(w.get(), "KytChat"), 4);
    EXPECT_EQ(KytMainWindow_ServiceAccessFlags(w.get(), 2), 0x02);
    EXPECT_EQ(KytMainWindow_ServiceAccessFlags(w.get(), 5), 0x01);
    ASSERT_TRUE(UiUntil([&] { return w->elements.serviceWarning && !w->elements.serviceWarning->IsVisible(); }));

    // The service's broker state is the one shown: its id in the id box, its status line and light.
    ASSERT_TRUE(fake_.PushVazState({3, "123456789", "https://vaz.example", ""}));
    ASSERT_TRUE(UiUntil([&] { return w->brokerState == 3; }));
    EXPECT_EQ(std::string(w->elements.idBox->GetText()), "123 456 789");
    EXPECT_STREQ(w->elements.statusLabel->GetText(), "Ready");
    EXPECT_EQ(w->statusLight, KytMainWindowLight_Green);
    EXPECT_EQ(KytMainWindow_ServiceVazId(w.get()), "123456789");

    const uint64_t self = static_cast<uint64_t>(getpid());
    ASSERT_TRUE(PublishUntil([&] { fake_.PublishChannelState(self, 6, "KytExec"); },
                             [&] { return KytMainWindow_ServiceChannelState(w.get(), "KytExec") == 6; }));
    // One item changes; the others keep what the service told at connect.
    ASSERT_TRUE(PublishUntil([&] { fake_.PublishAccessControlState(self, 2, 0x01); },
                             [&] { return KytMainWindow_ServiceAccessFlags(w.get(), 2) == 0x01; }));
    EXPECT_EQ(KytMainWindow_ServiceAccessFlags(w.get(), 5), 0x01);

    // Sharing begins, pauses and ends: the title, the APC worker of the tray's requests and the paused state.
    const struct {
        bool active, paused;
        const char* title;
    } steps[] = {
        {true, false, "Drex Kyt [Sharing Active]"},
        {true, true, "Drex Kyt [Sharing Paused]"},
        {false, false, "Drex Kyt"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.title);
        ASSERT_TRUE(PublishUntil([&] { fake_.PublishSharerState(self, step.active, step.paused); },
                                 [&] { return w->title == step.title; }));
        EXPECT_EQ(w->apc != nullptr, step.active);
        EXPECT_EQ(KytMainWindow_IsSharingPaused(w.get()), step.paused);
    }

    // A tray request while shared goes to the service, off the UI thread.
    ASSERT_TRUE(PublishUntil([&] { fake_.PublishSharerState(self, true, false); },
                             [&] { return w->apc != nullptr; }));
    PostMessageW(w->hwnd, WM_COMMAND, KYT_MAIN_CMD_SUSPEND, 0);
    Pump();
    EXPECT_TRUE(fake_.WaitForCount(Code::SuspendClient, 1));
}

TEST_F(ServiceMode, TheServiceDyingAndComingBackIsFollowed)
{
    StartService();
    kyt_test::SharerPlatform settings;
    kyt_test::MainWindowGuard w(settings.s);
    ASSERT_NE(w.get(), nullptr);
    ASSERT_TRUE(fake_.WaitForCount(Code::SetAuthInfo, 1));
    ASSERT_TRUE(fake_.PushVazState({3, "4242", "https://vaz.example", ""}));
    ASSERT_TRUE(UiUntil([&] { return w->brokerState == 3; }));
    const uint64_t self = static_cast<uint64_t>(getpid());
    ASSERT_TRUE(PublishUntil([&] { fake_.PublishSharerState(self, true, false); },
                             [&] { return w->apc != nullptr; }));

    kyt_test::LogCapture log;
    fake_.Stop();
    // Disconnected: the broker id goes, and the health check finds the service running nowhere.
    ASSERT_TRUE(UiUntil([&] { return w->brokerState == 5; }));
    EXPECT_STREQ(w->elements.statusLabel->GetText(), "Disconnected from Drex Vaz");
    EXPECT_EQ(std::string(w->elements.idBox->GetText()), "");
    EXPECT_TRUE(UiUntil([&] { return log.Count(2, "service health change (connected: 0") >= 1; }));

    // Back without a shared session: the fetch at reconnect ends the one the window knew of.
    fake_.SetSharer(false, false);
    ASSERT_TRUE(fake_.Start());
    ASSERT_TRUE(fake_.WaitForCount(Code::SetAuthInfo, 1));
    EXPECT_TRUE(UiUntil([&] { return w->apc == nullptr && w->title == "Drex Kyt"; }));
    EXPECT_TRUE(UiUntil([&] { return log.Count(2, "service health change (connected: 1") >= 1; }));
    ASSERT_TRUE(fake_.PushVazState({3, "777", "https://vaz.example", ""}));
    EXPECT_TRUE(UiUntil([&] { return std::string(w->elements.idBox->GetText()) == "777"; }));
}

// The window's reference on the service client is the application's only one: after the window it is gone with
// its pipe, and the next record is a new one.
TEST_F(ServiceMode, TheWindowLetsGoOfTheServiceClient)
{
    StartService();
    {
        kyt_test::SharerPlatform settings;
        kyt_test::MainWindowGuard w(settings.s);
        ASSERT_NE(w.get(), nullptr);
        ASSERT_TRUE(fake_.WaitForCount(Code::SetAuthInfo, 1));
    }
    // The client's pipe went with it: nothing of the service reaches the process any more.
    EXPECT_TRUE(fake_.WaitForNoClient());
    EXPECT_FALSE(fake_.PushVazState({3, "1", "u", ""}));
    KytService* fresh = KytService_Get();
    ASSERT_NE(fresh, nullptr);
    EXPECT_FALSE(KytService_IsConnected(fresh)) << "a new record: the window's was freed";
    EXPECT_EQ(KytService_Release(), 0);
}

// A service that stops answering while the window fetches its states at connect: closing the window ends the
// fetch at the request under way, and nothing more is sent (without that, the window would wait through the
// time-out of every request the fetch still had to make).
TEST_F(ServiceMode, ClosingTheWindowEndsAFetchTheServiceLeftUnanswered)
{
    StartService();
    fake_.SetFault(kyt_test::FakeService::Fault::Stall);
    {
        kyt_test::SharerPlatform settings;
        kyt_test::MainWindowGuard w(settings.s);
        ASSERT_NE(w.get(), nullptr);
        ASSERT_TRUE(w->serviceMode);
        // The first request of the fetch waits for its reply.
        ASSERT_TRUE(fake_.WaitForCount(Code::GetChannelState, 1));
    }
    // The window is gone: its client's pipe too, and nothing came after the request that waited.
    EXPECT_TRUE(fake_.WaitForNoClient());
    EXPECT_EQ(fake_.Count(Code::GetChannelState), 1);
    EXPECT_EQ(fake_.Count(Code::GetAccessControlState), 0);
    EXPECT_EQ(fake_.Count(Code::SetAuthInfo), 0) << "the window's settings went after it was closed";
}

// The service asks the user's permission for a viewer and the window goes before anyone answers: the request is
// refused because the application closes, at once (without that, the window's end would wait for the request's
// pending time, 60 s, and the request would end as not answered).
TEST_F(ServiceMode, APermissionTheServiceAsksForIsRefusedWhenTheWindowGoes)
{
    StartService();
    kyt_test::LogCapture log;
    std::thread asker;
    {
        kyt_test::SharerPlatform settings;
        kyt_test::MainWindowGuard w(settings.s);
        ASSERT_NE(w.get(), nullptr);
        ASSERT_TRUE(fake_.WaitForCount(Code::SetAuthInfo, 1));
        asker = std::thread([this] { fake_.AskPfpNegotiate("viewer", "let me in"); });
        // The request reaches the window's prompts; the UI thread is not run, so no prompt shows meanwhile.
        WaitUntil([] { return false; }, 300ms);
    }
    asker.join();
    EXPECT_EQ(log.Count(2, "refused: the application is closing"), 1);
    EXPECT_EQ(log.Count(3, "was not answered within"), 0);
}

// A new invitation of the share-mode window: its password is handed to the service, whose sharer answers the
// viewer's invitation login; without the service the window keeps it alone.
TEST_F(ServiceMode, ANewInvitationsPasswordIsHandedToTheService)
{
    kyt_test::FakeServices links("link");
    ASSERT_TRUE(links.ok()) << links.Log();
    KytWebPki* pki = KytWebPki_Get();
    ASSERT_NE(pki, nullptr);
    const std::string& ca = links.caPem();
    ASSERT_EQ(mbedtls_x509_crt_parse(KytWebPki_GetCaChainHandle(pki), reinterpret_cast<const unsigned char*>(ca.c_str()),
                                     ca.size() + 1),
              0);
    const std::string base = "https://127.0.0.1:" + std::to_string(links.port("link", "https"));
    KytUrlProtocol_SetLinkServiceUrl(base.c_str());
    std::unique_ptr<KytInvitation, decltype(&KytInvitation_Free)> invitation(KytInvitation_New(), &KytInvitation_Free);
    ASSERT_NE(invitation, nullptr);
    ASSERT_TRUE(KytInvitation_SetTargetId(invitation.get(), "123456789"));
    ASSERT_TRUE(KytInvitation_SetVazUrl(invitation.get(), "https://vaz.example"));
    ASSERT_EQ(KytInvitation_Create(invitation.get()), 1) << links.Log();
    const std::string password = KytInvitation_GetPassword(invitation.get());
    ASSERT_FALSE(password.empty());

    for (const bool service : {false, true}) {
        SCOPED_TRACE(service ? "service mode" : "in process");
        if (service)
            StartService();
        kyt_test::SharerPlatform settings;
        kyt_test::MainWindowGuard w(settings.s);
        ASSERT_NE(w.get(), nullptr);
        ASSERT_EQ(w->serviceMode, service);
        if (service)
            ASSERT_TRUE(fake_.WaitForCount(Code::SetAuthInfo, 1));
        EXPECT_EQ(KytMainWindow_OnNewInvitation(w.get(), invitation.get()), 1);
        std::string kept;
        {
            std::lock_guard guard(w->invitationLock);
            kept = w->invitationPassword;
        }
        EXPECT_EQ(kept, password);
        if (service) {
            ASSERT_TRUE(fake_.WaitForCount(Code::SetInvitationPassword, 1));
            const auto sent = fake_.Last(Code::SetInvitationPassword);
            ASSERT_TRUE(sent.has_value());
            EXPECT_EQ(std::get<std::string>(sent->body), password);
        } else {
            EXPECT_EQ(fake_.Count(Code::SetInvitationPassword), 0);
        }
    }
    KytUrlProtocol_ApplySettings(nullptr);
    KytWebPki_Release();
}

} // namespace
