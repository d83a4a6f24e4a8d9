/*
 * Runs queued function and argument pairs one after another on a single thread. Queueing appends
 * under the lock and then sets an event; the thread wakes, empties the queue and sleeps again.
 * Freeing marks the worker as stopping, sets the stop event and joins the thread before the events
 * and the worker go away, so the thread does not outlive what it uses.
 */
#include "platform/x11/apc.h"

#include <cerrno>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

#include "utils/event.h"
#include "utils/log.h"

#define TAG "KytApc"

struct KytApc {
    std::thread thread;
    kyt_event stopEvent = nullptr;
    kyt_event queuedEvent = nullptr; // auto-reset: calls wait in the queue
    std::mutex lock;                 // guards queue and stopping
    std::deque<std::pair<KytApcFn, void*>> queue;
    bool stopping = false;
};

namespace {

// Runs every queued call, one at a time, without holding the lock while a call runs.
void RunQueued(KytApc* worker)
{
    // The lock is taken anew for each call, so a running function may queue another one; this same
    // loop then picks it up.
    for (;;) {
        std::pair<KytApcFn, void*> call;
        {
            std::lock_guard<std::mutex> guard(worker->lock);
            if (worker->queue.empty())
                return;
            call = worker->queue.front();
            worker->queue.pop_front();
        }
        call.first(call.second);
    }
}

void WorkerMain(KytApc* worker)
{
    const kyt_event handles[2] = {worker->stopEvent, worker->queuedEvent};
    for (;;) {
        // Several sets of the auto-reset event can merge into one wake, so each wake drains the
        // whole queue.
        const uint32_t status = kyt_wait_multi(2, handles, false, KYT_INFINITE);
        RunQueued(worker);
        if (status == KYT_WAIT_OBJECT_0 || status == KYT_WAIT_FAILED)
            break;
    }
    RunQueued(worker);
}

// Also frees a half-built worker, hence the null checks. The thread must be joined or never
// started: destroying a joinable std::thread ends the process.
void Release(KytApc* worker)
{
    if (worker->stopEvent)
        kyt_event_close(worker->stopEvent);
    if (worker->queuedEvent)
        kyt_event_close(worker->queuedEvent);
    delete worker;
}

} // namespace

KytApc* KytApc_New()
{
    auto* worker = new (std::nothrow) KytApc();
    if (!worker)
        return nullptr;
    worker->stopEvent = kyt_event_create(true, false);
    worker->queuedEvent = kyt_event_create(false, false);
    if (!worker->stopEvent || !worker->queuedEvent) {
        Release(worker);
        return nullptr;
    }
    try {
        worker->thread = std::thread(WorkerMain, worker);
    } catch (...) {
        Release(worker);
        return nullptr;
    }
    return worker;
}

int KytApc_Queue(KytApc* worker, KytApcFn function, void* argument)
{
    if (!worker || !function)
        return -1;
    {
        std::lock_guard<std::mutex> guard(worker->lock);
        if (worker->stopping) {
            KYT_LOG_W(TAG, "failed to queue APC (%lu)", static_cast<unsigned long>(ESRCH));
            return -1;
        }
        try {
            worker->queue.emplace_back(function, argument);
        } catch (...) {
            KYT_LOG_W(TAG, "failed to queue APC (%lu)", static_cast<unsigned long>(ENOMEM));
            return -1;
        }
    }
    kyt_event_set(worker->queuedEvent);
    return 1;
}

void KytApc_Free(KytApc* worker)
{
    if (!worker)
        return;
    {
        // Under the queue's lock, a call is either accepted before this point or refused after it.
        std::lock_guard<std::mutex> guard(worker->lock);
        worker->stopping = true;
    }
    kyt_event_set(worker->stopEvent);
    if (worker->thread.joinable())
        worker->thread.join();
    Release(worker);
}
