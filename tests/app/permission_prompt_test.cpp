// The sharer's permission prompts: one at a time (a second request is refused at once), a prompt that closes when
// its deadline passes, its viewer leaves or the application closes, and peer texts made safe to show.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "app/credentials_window.h"
#include "app/permission_prompt.h"
#include "auth/auth.h"
#include "platform/ui/ui_thread.h"
#include "platform/ui/window.h"
#include "utils/timer.h"

namespace {

using namespace std::chrono_literals;

// The real prompt window, in prompt mode; its loop ends when the prompt's scope is cancelled.
int ShowPrompt()
{
    KytCredentialsWindow* w = KytCredentialsWindow_New();
    KytCredentialsWindow_SetAuthType(w, KYT_AUTH_TYPE_PFP);
    KytCredentialsWindow_SetPromptMode(w, true);
    KytCredentialsWindow_SetFriendlyName(w, "peer");
    KytCredentialsWindow_SetFriendlyText(w, "let me in");
    const int answer = KytCredentialsWindow_Run(w);
    KytCredentialsWindow_Free(w);
    return answer;
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

TEST(PermissionPrompts, OneAtATimeEachClosedByWhatEndsIt)
{
    const struct {
        const char* name;
        uint64_t deadlineMs; // from now
        std::function<void(KytPermissionPrompts*, std::atomic<bool>& gone)> whileShown;
        KytPermissionAnswer expected;
    } cases[] = {
        {"the viewer leaves", 600000, [](KytPermissionPrompts*, std::atomic<bool>& gone) { gone = true; },
         KYT_PERMISSION_PEER_GONE},
        {"the pending time runs out", 1500, [](KytPermissionPrompts*, std::atomic<bool>&) {}, KYT_PERMISSION_TIMED_OUT},
        {"the application closes", 600000,
         [](KytPermissionPrompts* p, std::atomic<bool>&) {
             kyt::win::PostToUiThread([p] { KytPermissionPrompts_CloseAll(p); });
         },
         KYT_PERMISSION_CLOSED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KytPermissionPrompts* prompts = KytPermissionPrompts_New();
        ASSERT_NE(prompts, nullptr);
        std::atomic<bool> gone{false};
        std::atomic<int> answer{100}, second{100};
        const uint64_t deadline = KytTime_Get() + c.deadlineMs;
        std::thread asker([&] {
            answer = KytPermissionPrompts_Ask(prompts, ShowPrompt, deadline, [&] { return !gone.load(); });
            kyt::win::PostToUiThread([] { kyt::win::PostQuitMessage(0); });
        });
        std::thread driver([&] {
            if (!WaitUntil([&] { return KytPermissionPrompts_IsShowing(prompts) || answer != 100; }))
                return;
            // A second request while the prompt is up is refused at once, without a window.
            second = KytPermissionPrompts_Ask(
                prompts, [] { return 1; }, deadline, [] { return true; });
            c.whileShown(prompts, gone);
        });
        kyt::win::RunMessageLoop();
        asker.join();
        driver.join();
        EXPECT_EQ(answer.load(), c.expected);
        EXPECT_EQ(second.load(), KYT_PERMISSION_BUSY);
        EXPECT_FALSE(KytPermissionPrompts_IsShowing(prompts));
        if (c.expected == KYT_PERMISSION_CLOSED) {
            // Closed for good: later requests are refused without a window.
            EXPECT_EQ(KytPermissionPrompts_Ask(
                          prompts, [] { return 1; }, deadline, [] { return true; }),
                      KYT_PERMISSION_CLOSED);
        } else {
            // The next request gets its own prompt (answered here without a window).
            std::atomic<int> next{100};
            std::thread again([&] {
                next = KytPermissionPrompts_Ask(
                    prompts, [] { return 1; }, KytTime_Get() + 60000, [] { return true; });
                kyt::win::PostToUiThread([] { kyt::win::PostQuitMessage(0); });
            });
            kyt::win::RunMessageLoop();
            again.join();
            EXPECT_EQ(next.load(), KYT_PERMISSION_ACCEPTED);
        }
        KytPermissionPrompts_Free(prompts);
    }
}

TEST(PermissionPrompts, PeerTextsLoseControlsAndReorderingMarksButKeepTheirLength)
{
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"plain name", "plain name"},
        {"two\nlines\r\tand\x1b[31m", "two?lines??and?[31m"},
        {"del\x7f", "del?"},
        {"C1 \xc2\x85 next line", "C1 ?? next line"},
        {"evil\xe2\x80\xaegpj.exe", "evil\xef\xbf\xbdgpj.exe"},           // RIGHT-TO-LEFT OVERRIDE
        {"iso\xe2\x81\xa6x\xe2\x81\xa9", "iso\xef\xbf\xbdx\xef\xbf\xbd"}, // isolates
        {"mark\xe2\x80\x8f", "mark\xef\xbf\xbd"},                         // RIGHT-TO-LEFT MARK
        {"arabic mark \xd8\x9c", "arabic mark ??"},
        {"Zo\xc3\xab \xe2\x80\x94 \xe6\x97\xa5\xe6\x9c\xac",
         "Zo\xc3\xab \xe2\x80\x94 \xe6\x97\xa5\xe6\x9c\xac"}, // kept
        {"cut \xe2\x80", "cut \xe2\x80"},                     // a cut sequence stays as it is
    };
    for (const auto& c : cases) {
        char text[64] = {};
        std::strncpy(text, c.in, sizeof(text) - 1);
        KytPermissionPrompts_Sanitize(text);
        EXPECT_STREQ(text, c.out) << c.in;
        EXPECT_EQ(std::strlen(text), std::strlen(c.in));
    }
    KytPermissionPrompts_Sanitize(nullptr);
}

} // namespace
