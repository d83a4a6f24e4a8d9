#include "ui_fixture.h"

#include "support/log_capture.h"

#include "platform/ui/test_hooks.h"
#include "platform/ui/ui_thread.h"

#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

using namespace kyt::win;
using kyt_test::Recorder;

namespace {

const DWORD kTop = WS_CAPTION | WS_SYSMENU;
constexpr UINT kRun = WM_USER + 100; // the hook runs the test's step for it

// Runs `step` when the window receives kRun, inside the loop under test.
void OnRun(Recorder& r, std::function<void(HWND, WPARAM)> step, Recorder::Hook also = nullptr)
{
    r.SetHook([step = std::move(step), also = std::move(also)](HWND h, UINT m, WPARAM w, LPARAM l, LRESULT* res) {
        if (m == kRun) {
            step(h, w);
            return true;
        }
        return also ? also(h, m, w, l, res) : false;
    });
}

TEST(UiLoop, PostsFromThreeThreadsKeepOneFifoOrder)
{
    Recorder r;
    HWND h = r.Create("w", kTop);
    ASSERT_TRUE(h);
    constexpr int kPerThread = 300;
    std::mutex postLock;
    std::vector<WPARAM> posted;
    std::vector<WPARAM> received;
    r.SetHook([&](HWND, UINT m, WPARAM w, LPARAM l, LRESULT*) {
        if (m != WM_USER + 1)
            return false;
        received.push_back(w);
        if (static_cast<int>(received.size()) == 3 * kPerThread)
            PostQuitMessage(static_cast<int>(l));
        return true;
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                std::lock_guard<std::mutex> guard(postLock); // a global posting order to compare with
                const WPARAM tag = static_cast<WPARAM>(t) << 16 | static_cast<WPARAM>(i);
                posted.push_back(tag);
                ASSERT_TRUE(PostMessageW(h, WM_USER + 1, tag, 77));
            }
        });
    EXPECT_EQ(RunMessageLoop(), 77);
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(received, posted);
    DestroyWindow(h);
}

TEST(UiLoop, SendMessageFromAWorkerIsAnsweredOnTheUiThread)
{
    Recorder r;
    HWND h = r.Create("w", kTop);
    ASSERT_TRUE(h);
    const std::thread::id ui = std::this_thread::get_id();
    std::atomic<bool> onUi{false};
    r.SetHook([&](HWND, UINT m, WPARAM w, LPARAM, LRESULT* res) {
        if (m != WM_USER + 2)
            return false;
        onUi = std::this_thread::get_id() == ui;
        *res = static_cast<LRESULT>(w * 2);
        return true;
    });
    struct Case {
        const char* name;
        bool uiWaits; // the UI thread joins the worker in a wait instead of running a loop
    };
    for (const Case c : {Case{"from the loop", false}, Case{"from a UI wait", true}}) {
        SCOPED_TRACE(c.name);
        onUi = false;
        std::atomic<LRESULT> answer{0};
        std::atomic<bool> finished{false};
        const bool uiWaits = c.uiWaits;
        std::thread worker([&, uiWaits] {
            answer = SendMessageW(h, WM_USER + 2, 21, 0);
            finished = true;
            if (!uiWaits)
                PostQuitMessage(0);
        });
        if (c.uiWaits)
            EXPECT_TRUE(UiWaitUntil([&] { return finished.load(); }, 60000));
        else
            RunMessageLoop();
        worker.join();
        EXPECT_EQ(answer.load(), 42);
        EXPECT_TRUE(onUi.load());
    }
    DestroyWindow(h);
    // A send to a window that is gone answers 0 without reaching anyone.
    std::atomic<LRESULT> late{1};
    std::thread([&] { late = SendMessageW(h, WM_USER + 2, 21, 0); }).join();
    EXPECT_EQ(late.load(), 0);
}

TEST(UiLoop, NestedLoopsEachTakeTheirOwnQuit)
{
    Recorder r;
    HWND h = r.Create("w", kTop);
    ASSERT_TRUE(h);
    std::vector<int> inner;
    OnRun(r, [&](HWND hwnd, WPARAM step) {
        if (step == 0) {
            PostQuitMessage(3);
            PostMessageW(hwnd, kRun, 1, 0); // as on Windows, the quit comes after what is queued
            inner.push_back(RunMessageLoop());
            inner.push_back(GetLoopDepth());
            PostMessageW(hwnd, kRun, 2, 0);
        } else if (step == 1) {
            inner.push_back(100);
        } else if (step == 2) {
            PostQuitMessage(4);
        }
    });
    PostMessageW(h, kRun, 0, 0);
    EXPECT_EQ(RunMessageLoop(), 4);
    EXPECT_EQ(inner, (std::vector<int>{100, 3, 1}));
    EXPECT_EQ(GetLoopDepth(), 0);
    DestroyWindow(h);
}

// A dialog that has ended but whose loop has not yet unwound (its dispatch still running, as when the window
// it belonged to closes the application from inside it) leaves a quit to the loop below it.
TEST(UiLoop, AQuitAfterADialogEndedReachesTheLoopBelow)
{
    Recorder r;
    HWND main = r.Create("main", kTop);
    HWND dialog = r.Create("dialog", kTop, main);
    ASSERT_TRUE(main && dialog);
    int dialogResult = 0;
    OnRun(r, [&](HWND hwnd, WPARAM step) {
        if (step == 0) {
            PostMessageW(dialog, kRun, 1, 0);
            dialogResult = RunDialog(dialog, true);
        } else if (step == 1) {
            EXPECT_TRUE(EndDialog(hwnd, 5));
            PostQuitMessage(7);
            kyt_test::Pump(); // the quit is dispatched while the ended dialog is still the innermost loop
        }
    });
    PostMessageW(main, kRun, 0, 0);
    EXPECT_EQ(RunMessageLoop(), 7);
    EXPECT_EQ(dialogResult, 5);
    EXPECT_EQ(GetLoopDepth(), 0);
    DestroyWindow(main);
}

struct DialogCase {
    const char* name;
    std::function<void(HWND dialog, HWND other)> end; // what happens inside the dialog loop
    int expected;
    bool keptAlive;
    bool otherClosed;
};

TEST(UiLoop, DialogLoopEndings)
{
    const std::vector<DialogCase> cases = {
        {"EndDialog", [](HWND d, HWND) { EXPECT_TRUE(EndDialog(d, 5)); }, 5, false, false},
        {"EndDialog keeping the window", [](HWND d, HWND) { EndDialog(d, 5, DIALOG_KEEP_WINDOW); }, 5, true, false},
        {"queued close", [](HWND d, HWND) { PostMessageW(d, WM_CLOSE, 0, 0); }, -1, false, false},
        {"queued close of a child", [](HWND d, HWND) { PostMessageW(GetDlgItem(d, 7), WM_CLOSE, 0, 0); }, -1, false,
         false},
        {"close of another window then EndDialog",
         [](HWND d, HWND other) {
             PostMessageW(other, WM_CLOSE, 0, 0);
             PostMessageW(d, kRun, 9, 0);
         },
         6, false, true},
        {"quit", [](HWND, HWND) { PostQuitMessage(0); }, -1, false, false},
        {"dialog destroyed", [](HWND d, HWND) { DestroyWindow(d); }, -1, false, false},
        {"owner destroyed", [](HWND d, HWND) { DestroyWindow(GetWindowOwner(d)); }, -1, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder r;
        HWND owner = r.Create("owner", kTop | WS_VISIBLE);
        HWND other = r.Create("other", kTop | WS_VISIBLE);
        HWND dialog = r.Create("dialog", kTop | WS_VISIBLE, owner);
        ASSERT_TRUE(r.Create("child", WS_CHILD, dialog, 0, 0, 10, 10, 7));
        bool ownerDisabledInside = false;
        OnRun(r, [&](HWND d, WPARAM step) {
            if (step == 9) {
                EndDialog(d, 6);
                return;
            }
            ownerDisabledInside = !IsWindowEnabled(owner);
            c.end(d, other);
        });
        PostMessageW(dialog, kRun, 0, 0);
        EXPECT_EQ(RunDialog(dialog, true), c.expected);
        EXPECT_TRUE(ownerDisabledInside);
        EXPECT_EQ(IsWindow(dialog) != FALSE, c.keptAlive);
        if (IsWindow(owner)) {
            EXPECT_TRUE(IsWindowEnabled(owner)); // enabled again on every path
        }
        EXPECT_EQ(IsWindow(other) == FALSE, c.otherClosed);
        EXPECT_EQ(GetLoopDepth(), 0);
        // A quit the dialog consumed does not end a later loop.
        HWND probe = r.Create("probe", kTop);
        OnRun(r, [](HWND, WPARAM) { PostQuitMessage(11); });
        PostMessageW(probe, kRun, 0, 0);
        EXPECT_EQ(RunMessageLoop(), 11);
        DestroyWindow(probe);
        if (c.keptAlive) {
            EXPECT_FALSE(EndDialog(dialog, 1)); // not in a loop now
            OnRun(r, [](HWND d, WPARAM) { EndDialog(d, 8); });
            PostMessageW(dialog, kRun, 0, 0);
            EXPECT_EQ(RunDialog(dialog, true), 8); // the keep flag was cleared
        }
        for (HWND w : {dialog, other, owner})
            if (IsWindow(w))
                DestroyWindow(w);
        kyt_test::Pump();
    }
}

TEST(UiLoop, EndDialogOnlyOnceAndOnlyInALoop)
{
    Recorder r;
    HWND d = r.Create("dialog", kTop);
    ASSERT_TRUE(d);
    EXPECT_FALSE(EndDialog(d, 1));
    std::vector<BOOL> answers;
    OnRun(r, [&](HWND hwnd, WPARAM) {
        answers.push_back(EndDialog(hwnd, 1));
        answers.push_back(EndDialog(hwnd, 2));
    });
    PostMessageW(d, kRun, 0, 0);
    EXPECT_EQ(RunDialog(d, false), 1);
    EXPECT_EQ(answers, (std::vector<BOOL>{TRUE, FALSE}));
}

TEST(UiLoop, DialogResultReachesAWorker)
{
    Recorder r;
    HWND owner = r.Create("owner", kTop | WS_VISIBLE);
    ASSERT_TRUE(owner);
    OnRun(r, [](HWND d, WPARAM) { EndDialog(d, 2); });
    UiScope* scope = UiScope_New();
    std::atomic<int> answer{0};
    std::atomic<bool> ownerWasDisabled{false};
    std::thread worker([&] {
        answer = RunOnUiThread(scope, owner, [&] {
            HWND d = CreateWindowExW(0, kyt_test::TestClassName(), nullptr, kTop | WS_VISIBLE, 0, 0, 100, 100, owner,
                                     nullptr, nullptr, nullptr);
            PostMessageW(d, kRun, 0, 0);
            // The owner is disabled while the prompt runs (checked from a timer inside the loop).
            SetTimer(owner, 1, 10);
            const int rc = RunDialog(d, true);
            KillTimer(owner, 1);
            return rc;
        });
        PostQuitMessage(0);
    });
    r.SetHook([&](HWND h, UINT m, WPARAM w, LPARAM, LRESULT*) {
        if (m == WM_TIMER && h == owner && w == 1)
            ownerWasDisabled = ownerWasDisabled || !IsWindowEnabled(owner);
        if (m == kRun) {
            // Let one timer tick pass first.
            EXPECT_TRUE(QTest::qWaitFor([&] { return ownerWasDisabled.load(); }, 10000));
            EndDialog(h, 2);
            return true;
        }
        return false;
    });
    RunMessageLoop();
    worker.join();
    UiScope_Free(scope);
    EXPECT_EQ(answer.load(), 2);
    EXPECT_TRUE(ownerWasDisabled.load());
    EXPECT_TRUE(IsWindowEnabled(owner));
    DestroyWindow(owner);
}

// A scope cancelled while its request is still queued may be freed as soon as the caller has its answer: the
// queued event that comes up later no longer refers to it (the sanitizer build reports a use after free otherwise).
TEST(UiLoop, ACancelledScopeCanBeFreedBeforeItsQueuedRequestComesUp)
{
    std::atomic<int> ran{0};
    for (int round = 0; round < 3; ++round) {
        UiScope* scope = UiScope_New();
        std::atomic<bool> finished{false};
        std::atomic<int> answer{0};
        std::thread worker([&] {
            answer = RunOnUiThread(scope, nullptr, [&] { return ++ran; });
            finished = true;
        });
        EXPECT_FALSE(UiWaitUntil([&] { return finished.load(); }, 200)); // queued, not run from a wait
        UiScope_Cancel(scope);
        EXPECT_TRUE(UiWaitUntil([&] { return finished.load(); }, 60000));
        worker.join();
        UiScope_Free(scope);
        kyt_test::Pump(); // the queued request event comes up after its scope is gone
        EXPECT_EQ(answer.load(), -1);
    }
    EXPECT_EQ(ran.load(), 0);
}

TEST(UiLoop, CancelledScopeAnswersMinusOneWithoutShowing)
{
    Recorder r;
    HWND owner = r.Create("owner", kTop);
    ASSERT_TRUE(owner);
    std::atomic<int> ran{0};
    auto prompt = [&] {
        ++ran;
        return 1;
    };

    // Cancelled before the request: -1 at once.
    UiScope* scope = UiScope_New();
    UiScope_Cancel(scope);
    std::atomic<int> answer{0};
    std::thread([&] { answer = RunOnUiThread(scope, owner, prompt); }).join();
    EXPECT_EQ(answer.load(), -1);
    UiScope_Free(scope);

    // Queued while the UI thread waits to join the worker, then cancelled.
    scope = UiScope_New();
    std::atomic<bool> finished{false};
    std::thread worker([&] {
        answer = RunOnUiThread(scope, owner, prompt);
        finished = true;
    });
    // The request is not run from a wait; the wait gives up and the UI cancels.
    EXPECT_FALSE(UiWaitUntil([&] { return finished.load(); }, 300));
    UiScope_Cancel(scope);
    EXPECT_TRUE(UiWaitUntil([&] { return finished.load(); }, 60000));
    worker.join();
    EXPECT_EQ(answer.load(), -1);
    kyt_test::Pump(); // the queued request event is dropped
    UiScope_Free(scope);

    // Owner destroyed before the request runs.
    scope = UiScope_New();
    HWND gone = r.Create("gone", kTop);
    DestroyWindow(gone);
    answer = 0;
    std::thread late([&] { answer = RunOnUiThread(scope, gone, prompt); });
    EXPECT_TRUE(QTest::qWaitFor([&] { return answer.load() == -1; }, 60000));
    late.join();
    UiScope_Free(scope);
    EXPECT_EQ(ran.load(), 0);
    EXPECT_EQ(test::WindowCount(), 1);

    // A dialog running for the scope ends with -1 when the scope is cancelled.
    scope = UiScope_New();
    answer = 0;
    OnRun(r, [&](HWND, WPARAM) { UiScope_Cancel(scope); });
    std::thread running([&] {
        answer = RunOnUiThread(scope, owner, [&] {
            HWND d = CreateWindowExW(0, kyt_test::TestClassName(), nullptr, kTop | WS_VISIBLE, 0, 0, 100, 100, owner,
                                     nullptr, nullptr, nullptr);
            PostMessageW(d, kRun, 0, 0);
            return RunDialog(d, true) == -1 ? 5 : 6; // the seam answers -1 anyway
        });
        PostQuitMessage(0);
    });
    RunMessageLoop();
    running.join();
    EXPECT_EQ(answer.load(), -1);
    EXPECT_EQ(test::WindowCount(), 1); // the dialog is gone
    UiScope_Free(scope);
    DestroyWindow(owner);
}

TEST(UiLoop, LongUiWaitsAreLogged)
{
    kyt_test::LogCapture log;
    SetUiWaitWatchdogMs(50);
    EXPECT_FALSE(UiWaitUntil([] { return false; }, 200));
    SetUiWaitWatchdogMs(2000);
    EXPECT_EQ(log.Count(3, "UI thread waiting"), 1);
}

TEST(UiLoop, TimersAreReplacedById)
{
    Recorder r;
    HWND h = r.Create("w", kTop);
    ASSERT_TRUE(h);
    std::vector<WPARAM> ticks;
    r.SetHook([&](HWND, UINT m, WPARAM w, LPARAM, LRESULT*) {
        if (m == WM_TIMER)
            ticks.push_back(w);
        return m == WM_TIMER;
    });
    EXPECT_EQ(SetTimer(h, 1, 600000), 1u);
    EXPECT_EQ(SetTimer(h, 1, 10), 1u); // same id: the 10 ms period replaces the long one
    EXPECT_TRUE(QTest::qWaitFor([&] { return !ticks.empty(); }, 10000));
    EXPECT_EQ(ticks.front(), 1u);
    EXPECT_TRUE(KillTimer(h, 1));
    EXPECT_FALSE(KillTimer(h, 1)); // there was only one timer with id 1
    ticks.clear();
    QTest::qWait(100);
    EXPECT_TRUE(ticks.empty());
    // A timer killed from its own WM_TIMER stops there.
    r.SetHook([&](HWND hwnd, UINT m, WPARAM w, LPARAM, LRESULT*) {
        if (m != WM_TIMER)
            return false;
        ticks.push_back(w);
        KillTimer(hwnd, w);
        return true;
    });
    SetTimer(h, 512, 10);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !ticks.empty(); }, 10000));
    QTest::qWait(100);
    EXPECT_EQ(ticks, (std::vector<WPARAM>{512}));
    DestroyWindow(h);
}

} // namespace
