// The sharer's access prompt on the whole road in one process: the real main window runs the sharing server on
// 127.0.0.1 with interaction left to the local user ("confirm"), a real viewer logs in with the password and asks
// for keyboard and mouse. The prompt comes up on the sharer's UI thread; Accept grants the right on both ends, Deny,
// the close box and the countdown refuse, and the viewer is told each outcome (the text its session window shows).
// A prompt that is up when the session ends (the viewer leaves, the sharer disconnects it from the UI thread, the
// application closes) goes at once and refuses.
#include "app/access_control_window.h"
#include "app/main_window.h"
#include "app/main_window_commands.h"
#include "app/main_window_internal.h"
#include "auth/auth.h"
#include "channel/host_companion.h"
#include "core/settings.h"
#include "app_fixture.h"
#include "dialog_driver.h"
#include "fake_system.h"
#include "platform/ui/window.h"
#include "services/system_host_server.h"
#include "session/access_control.h"
#include "session/server.h"
#include "session/shared.h"
#include "session/sharee.h"
#include "session/sharer.h"
#include "session_fixture.h"
#include "ui/button.h"
#include "ui/element.h"
#include "ui/message_window.h"
#include "ui/window.h"
#include "utils/i18n.h"
#include "utils/platform.h"

#include <gtest/gtest.h>

#include <QTest>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace kyt::win;

namespace {

using Texts = kyt_test::EnglishTexts;

// The sharer's settings and the platform behind its server, with the in-process channel host and its companions
// (the local channel's prompt among them); interaction is left to the local user.
struct SharerPlatform : kyt_test::SharerPlatform {
    SharerPlatform() : kyt_test::SharerPlatform(true) { KytSettings_SetAccessControlInteract(s, 2); }
};

// What the viewer learns of its requests: the right enabled, or refused with a reason.
struct Outcomes {
    std::mutex lock;
    std::vector<uint16_t> enabled;
    std::vector<std::pair<uint16_t, uint16_t>> refused; // kind, reason
};

// A viewer in session with the main window's server, its access control's outcomes recorded.
class Viewer {
public:
    Viewer(int port, const std::string& password) : password_(password)
    {
        sharee_ = KytSharee_New(kyt_test::ViewerSettings());
        if (!sharee_)
            return;
        kyt_test::LogInWith(sharee_, &password_);
        ac_ = KytShared_GetAccessControl(KytSharee_GetShared(sharee_));
        KytAccessControl_RegisterCallback(
            ac_, "OnEnable",
            +[](void* c, KytAccessControl*, uint16_t kind) {
                auto* o = static_cast<Outcomes*>(c);
                std::lock_guard guard(o->lock);
                o->enabled.push_back(kind);
            },
            &outcomes);
        KytAccessControl_RegisterCallback(
            ac_, "OnFailure",
            +[](void* c, KytAccessControl*, uint16_t kind, uint16_t reason) {
                auto* o = static_cast<Outcomes*>(c);
                std::lock_guard guard(o->lock);
                o->refused.emplace_back(kind, reason);
            },
            &outcomes);
        // The protocol up to Active runs on a thread of its own while the UI thread serves the sharer's window.
        std::thread connect([this, port] {
            result_ = kyt_test::JoinLoopback(sharee_, port);
            done_ = true;
        });
        (void)QTest::qWaitFor([&] { return done_.load(); }, 60000);
        connect.join();
    }
    ~Viewer() { Leave(); }

    bool active() const { return result_ == 1; }
    KytAccessControl* accessControl() const { return ac_; }
    void Leave()
    {
        if (!sharee_)
            return;
        KytSharee_Close(sharee_, 0x10001);
        KytSharee_Stop(sharee_, true);
        KytSharee_Free(sharee_);
        sharee_ = nullptr;
    }
    size_t Answers()
    {
        std::lock_guard guard(outcomes.lock);
        return outcomes.enabled.size() + outcomes.refused.size();
    }
    Outcomes outcomes;

private:
    std::string password_;
    KytSharee* sharee_ = nullptr;
    KytAccessControl* ac_ = nullptr;
    std::atomic<bool> done_{false};
    std::atomic<int> result_{-1};
};

// Runs `act` inside the prompt's loop each time a prompt comes up, and counts the prompts.
struct PromptDriver {
    std::function<void(const KytAccessControlView&)> act;
    int shown = 0;
    HWND last = nullptr;
    PromptDriver()
    {
        KytAccessControlWindow_SetTestHook(
            [](void* user, const KytAccessControlView* view) {
                auto* self = static_cast<PromptDriver*>(user);
                ++self->shown;
                self->last = view->window;
                const KytAccessControlView v = *view;
                kyt_test::Soon([self, v] {
                    if (self->act)
                        self->act(v);
                });
            },
            this);
    }
    ~PromptDriver() { KytAccessControlWindow_SetTestHook(nullptr, nullptr); }
};

// Answers OK to the question the main window asks before it ends a shared session.
struct AgreeToClose {
    AgreeToClose()
    {
        KytMessageWindow_SetTestHook(
            [](void*, const KytMessageWindowView* view) {
                for (int i = 0; i < view->buttonCount; ++i)
                    if (view->buttons[i]->GetControlId() == IDOK)
                        PostMessageW(view->window->GetHandle(), WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
                                     reinterpret_cast<LPARAM>(view->buttons[i]->GetHandle()));
            },
            nullptr);
    }
    ~AgreeToClose() { KytMessageWindow_SetTestHook(nullptr, nullptr); }
};

std::string ReasonText(uint16_t kind, uint16_t reason)
{
    char* text = KytAccessControl_GetReasonText(kind, reason);
    std::string out = text ? text : "";
    std::free(text);
    return out;
}

TEST(AccessPrompt, OnlyAcceptGrantsAndTheViewerIsToldEachOutcome)
{
    Texts texts;
    SharerPlatform platform;
    KytMainWindow* main = KytMainWindow_New(platform.s);
    ASSERT_NE(main, nullptr);
    ASSERT_NE(main->server, nullptr);
    Viewer viewer(KytServer_GetListenerPort(main->server, 0), KytSettings_GetPersonalPassword(platform.s));
    ASSERT_TRUE(viewer.active()) << "the viewer did not log in";
    KytAccessControl* ac = viewer.accessControl();
    ASSERT_TRUE(KytAccessControl_CanEnable(ac, KYT_ACCESS_CONTROL_INTERACT));
    ASSERT_FALSE(KytAccessControl_IsEnabled(ac, KYT_ACCESS_CONTROL_INTERACT));

    PromptDriver prompts;
    struct Case {
        const char* how;
        std::function<void(const KytAccessControlView&)> act;
        uint32_t tickMs;
        int reason; // -1: granted
        const char* told;
    };
    const Case cases[] = {
        {"Deny", [](const KytAccessControlView& v) { kyt_test::Click(v.deny->GetHandle()); }, 0,
         KYT_ACCESS_REASON_DENIED, "Access denied: Keyboard and mouse"},
        {"the close box", [](const KytAccessControlView& v) { test::WidgetOf(v.window)->window()->close(); }, 0,
         KYT_ACCESS_REASON_DENIED, "Access denied: Keyboard and mouse"},
        {"the countdown", nullptr, 5, KYT_ACCESS_REASON_TIMEOUT, "No answer to the access request: Keyboard and mouse"},
        {"Accept", [](const KytAccessControlView& v) { kyt_test::Click(v.accept->GetHandle()); }, 0, -1, nullptr},
    };
    size_t answers = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        prompts.act = c.act;
        KytAccessControlWindow_SetTickPeriod(c.tickMs);
        const int before = prompts.shown;
        ASSERT_GT(KytAccessControl_SendRequest(ac, KYT_ACCESS_CONTROL_INTERACT, 30), 0);
        ASSERT_TRUE(QTest::qWaitFor([&] { return viewer.Answers() > answers; }, 60000)) << "no answer came";
        ++answers;
        EXPECT_EQ(prompts.shown, before + 1) << "one prompt per request";
        std::lock_guard guard(viewer.outcomes.lock);
        if (c.reason < 0) {
            EXPECT_EQ(viewer.outcomes.enabled.back(), KYT_ACCESS_CONTROL_INTERACT);
        } else {
            ASSERT_FALSE(viewer.outcomes.refused.empty());
            EXPECT_EQ(viewer.outcomes.refused.back(),
                      (std::pair<uint16_t, uint16_t>{KYT_ACCESS_CONTROL_INTERACT, static_cast<uint16_t>(c.reason)}));
            EXPECT_EQ(ReasonText(KYT_ACCESS_CONTROL_INTERACT, static_cast<uint16_t>(c.reason)), c.told);
        }
    }
    KytAccessControlWindow_SetTickPeriod(0);
    EXPECT_TRUE(KytAccessControl_IsEnabled(ac, KYT_ACCESS_CONTROL_INTERACT)) << "the viewer may not interact";
    KytSharer* sharer = KytMainWindow_GetCurrentSharer(main);
    ASSERT_NE(sharer, nullptr);
    EXPECT_TRUE(KytAccessControl_IsEnabled(KytShared_GetAccessControl(KytSharer_GetShared(sharer)),
                                           KYT_ACCESS_CONTROL_INTERACT))
        << "the sharer does not take the viewer's input";
    viewer.Leave();
    KytMainWindow_Free(main);
}

// The session ends while the prompt is up: the prompt goes at once (it does not wait for its countdown, and the
// sharer's threads do not wait for it), whether the viewer leaves, the sharer's user disconnects the viewer from the
// UI thread, or the application closes.
struct SessionEnd {
    const char* how;
    bool viewerLeaves;
    UINT command; // posted to the main window from inside the prompt's loop
};

class AccessPromptEnd : public ::testing::TestWithParam<SessionEnd> {};

// Each way in a process of its own (CTest runs each case alone): the prompt thread and the application's loop are
// the process's own.
TEST_P(AccessPromptEnd, APromptGoesWhenItsSessionEnds)
{
    Texts texts;
    const SessionEnd& c = GetParam();
    SharerPlatform platform;
    KytMainWindow* main = KytMainWindow_New(platform.s);
    ASSERT_NE(main, nullptr);
    Viewer viewer(KytServer_GetListenerPort(main->server, 0), KytSettings_GetPersonalPassword(platform.s));
    ASSERT_TRUE(viewer.active());
    PromptDriver prompts;
    AgreeToClose agree;
    std::atomic<bool> acted{false};
    const HWND mainWindow = main->hwnd;
    prompts.act = [&](const KytAccessControlView&) {
        if (c.viewerLeaves)
            viewer.Leave();
        else
            PostMessageW(mainWindow, WM_COMMAND, c.command, 0);
        acted = true;
    };
    ASSERT_GT(KytAccessControl_SendRequest(viewer.accessControl(), KYT_ACCESS_CONTROL_INTERACT, 600), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return acted && !KytAccessControlWindow_IsShowing(); }, 60000))
        << "the prompt stayed";
    EXPECT_EQ(prompts.shown, 1);
    EXPECT_FALSE(kyt::win::IsWindow(prompts.last));
    if (c.command == KYT_MAIN_CMD_EXIT) {
        // The window closes once the prompt's loop has returned, and the application's loop ends.
        EXPECT_EQ(KytMainWindow_Run(main), 1);
        EXPECT_FALSE(kyt::win::IsWindow(mainWindow));
    } else {
        ASSERT_TRUE(QTest::qWaitFor([&] { return KytMainWindow_GetCurrentSharer(main) == nullptr; }, 60000));
        KytMainWindow_Free(main);
    }
    viewer.Leave();
}

INSTANTIATE_TEST_SUITE_P(Ways, AccessPromptEnd,
                         ::testing::Values(SessionEnd{"ViewerLeaves", true, 0},
                                           SessionEnd{"Disconnect", false, KYT_MAIN_CMD_DISCONNECT},
                                           SessionEnd{"Exit", false, KYT_MAIN_CMD_EXIT}),
                         [](const auto& info) { return std::string(info.param.how); });

} // namespace
