/*
 * Lets a server thread put a question to the user on the UI thread and wait for the answer with a
 * time limit. KytPermissionPrompts_Ask claims the single slot, registers a cancellable scope and
 * leaves the UI call to a helper thread, so that it can itself watch for reasons to give up. Ask
 * stores the scope before it reads `closed`, while CloseAll sets `closed` before it reads the
 * scope; whichever comes second therefore notices the other.
 */
#include "app/permission_prompt.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "platform/ui/ui_thread.h"
#include "utils/log.h"
#include "utils/timer.h"

namespace {

constexpr const char* TAG = "KytPermissionPrompts";
constexpr auto CHECK_INTERVAL = std::chrono::milliseconds(100);

// The scope of one prompt; whoever lets go of it last frees it (a cancel posted to the UI thread holds it too).
struct Scope {
    kyt::win::UiScope* scope = kyt::win::UiScope_New();
    ~Scope() { kyt::win::UiScope_Free(scope); }
    Scope() = default;
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
};

// Shared by the helper thread and the waiting one; result is written before done, under the lock,
// and stays -1 until then.
struct Outcome {
    std::mutex lock;
    std::condition_variable cv;
    bool done = false;
    int result = -1;
};

// From a thread other than the UI thread: the cancel runs on the UI thread, so nothing of the scope is left queued
// there after it; without a UI thread any more it runs here.
void CancelFromWorker(const std::shared_ptr<Scope>& scope)
{
    if (!kyt::win::PostToUiThread([scope] { kyt::win::UiScope_Cancel(scope->scope); }))
        kyt::win::UiScope_Cancel(scope->scope);
}

} // namespace

// `busy` admits one Ask at a time, `closed` never returns to false, and `current` is the scope
// CloseAll has to cancel.
struct KytPermissionPrompts {
    std::atomic<bool> busy{false};
    std::atomic<bool> closed{false};
    std::atomic<bool> showing{false}; // written on the UI thread
    std::mutex lock;                  // current
    std::shared_ptr<Scope> current;
};

KytPermissionPrompts* KytPermissionPrompts_New()
{
    return new (std::nothrow) KytPermissionPrompts();
}

void KytPermissionPrompts_Free(KytPermissionPrompts* prompts)
{
    delete prompts;
}

KytPermissionAnswer KytPermissionPrompts_Ask(KytPermissionPrompts* prompts, const std::function<int()>& show,
                                             uint64_t deadline, const std::function<bool()>& stillWanted)
{
    if (!prompts || !show || prompts->closed)
        return KYT_PERMISSION_CLOSED;
    // The exchange tests and claims in one step, so two server threads cannot both get the slot.
    if (prompts->busy.exchange(true))
        return KYT_PERMISSION_BUSY;
    auto scope = std::make_shared<Scope>();
    {
        std::lock_guard guard(prompts->lock);
        prompts->current = scope;
    }
    // The scope is dropped before the slot is given up; the other way round, the reset could
    // remove the scope that the next Ask has just registered.
    auto release = [prompts] {
        {
            std::lock_guard guard(prompts->lock);
            prompts->current.reset();
        }
        prompts->busy = false;
    };
    // CloseAll may have run before the scope was registered.
    if (prompts->closed || !scope->scope) {
        release();
        return KYT_PERMISSION_CLOSED;
    }
    auto outcome = std::make_shared<Outcome>();
    std::thread asker;
    try {
        asker = std::thread([prompts, scope, outcome, show] {
            const int r = kyt::win::RunOnUiThread(scope->scope, nullptr, [prompts, &show] {
                prompts->showing = true;
                const int answer = show();
                prompts->showing = false;
                return answer;
            });
            std::lock_guard guard(outcome->lock);
            outcome->result = r;
            outcome->done = true;
            outcome->cv.notify_all();
        });
    } catch (const std::system_error&) {
        KYT_LOG_E(TAG, "no thread for the permission prompt");
        // Without this the slot would stay claimed and later requests would be answered as busy
        // until the application closes.
        release();
        return KYT_PERMISSION_CLOSED;
    }
    KytPermissionAnswer reason = KYT_PERMISSION_REFUSED;
    bool ended = false;
    for (;;) {
        {
            std::unique_lock hold(outcome->lock);
            if (outcome->cv.wait_for(hold, CHECK_INTERVAL, [&] { return outcome->done; }))
                break;
        }
        // The loop still waits for the helper thread to finish, because that thread uses `prompts`
        // and has to be joined. The first reason found is kept.
        if (ended)
            continue; // cancelled: the window goes as soon as the UI thread takes the cancel
        if (KytTime_Get() >= deadline)
            reason = KYT_PERMISSION_TIMED_OUT;
        else if (stillWanted && !stillWanted())
            reason = KYT_PERMISSION_PEER_GONE;
        else if (prompts->closed)
            reason = KYT_PERMISSION_CLOSED;
        else
            continue;
        ended = true;
        CancelFromWorker(scope);
    }
    asker.join();
    release();
    // Once a cancel was sent its reason wins, even if the user consented in the meantime: a late
    // yes does not admit the viewer.
    if (ended)
        return reason;
    if (outcome->result == 1)
        return KYT_PERMISSION_ACCEPTED;
    return prompts->closed ? KYT_PERMISSION_CLOSED : KYT_PERMISSION_REFUSED; // CloseAll ended the window
}

bool KytPermissionPrompts_IsShowing(const KytPermissionPrompts* prompts)
{
    return prompts && prompts->showing;
}

void KytPermissionPrompts_CloseAll(KytPermissionPrompts* prompts)
{
    if (!prompts)
        return;
    prompts->closed = true;
    // The copy keeps the scope alive if Ask lets go of it meanwhile, and lets the cancel run
    // without the lock held.
    std::shared_ptr<Scope> scope;
    {
        std::lock_guard guard(prompts->lock);
        scope = prompts->current;
    }
    if (scope)
        kyt::win::UiScope_Cancel(scope->scope);
}

void KytPermissionPrompts_Sanitize(char* text)
{
    if (!text)
        return;
    auto* p = reinterpret_cast<unsigned char*>(text);
    // Each following byte is tested before the one after it is read, so a sequence cut short by
    // the NUL is never read past its end.
    for (size_t i = 0; p[i];) {
        const unsigned char c = p[i];
        if (c < 0x20 || c == 0x7F) {
            p[i++] = '?';
        } else if (c == 0xC2 && p[i + 1] >= 0x80 && p[i + 1] <= 0x9F) { // C1 controls
            p[i] = p[i + 1] = '?';
            i += 2;
        } else if (c == 0xD8 && p[i + 1] == 0x9C) { // ARABIC LETTER MARK
            p[i] = p[i + 1] = '?';
            i += 2;
        } else if (c == 0xE2 && p[i + 1] && p[i + 2] &&
                   ((p[i + 1] == 0x80 &&
                     ((p[i + 2] >= 0x8E && p[i + 2] <= 0x8F) || (p[i + 2] >= 0xAA && p[i + 2] <= 0xAE))) ||
                    (p[i + 1] == 0x81 && p[i + 2] >= 0xA6 && p[i + 2] <= 0xA9))) {
            // Covers U+200E to U+200F, U+202A to U+202E and U+2066 to U+2069. U+FFFD takes three
            // bytes as well, so E2 80 AE becomes EF BF BD in place.
            p[i] = 0xEF; // U+FFFD
            p[i + 1] = 0xBF;
            p[i + 2] = 0xBD;
            i += 3;
        } else {
            ++i;
        }
    }
}
