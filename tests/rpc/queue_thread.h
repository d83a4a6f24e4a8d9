// A dispatch queue served by a thread of its own, as the broker client's thread serves its queue: the thread owns
// the queue and runs each posted call until the object goes.
#pragma once

#include "utils/dispatch.h"
#include "utils/event.h"

#include <thread>

namespace kyt_test {

class QueueThread {
public:
    QueueThread() : queue_(KytDispatchQueue_New("test", 0)), stop_(kyt_event_create(true, false))
    {
        thread_ = std::thread([this] {
            KytDispatchQueue_SetOwner(queue_, 0);
            kyt_event handles[2] = {stop_, KytDispatchQueue_GetEvent(queue_)};
            while (kyt_wait_multi(2, handles, false, KYT_INFINITE) == 1) {
                KytDispatchItem item;
                if (KytDispatch_Dequeue(queue_, &item))
                    KytDispatch_Exec(queue_, &item);
            }
            KytDispatch_Quit(queue_, 0);
            KytDispatch_Drain(queue_);
        });
    }
    ~QueueThread()
    {
        kyt_event_set(stop_);
        thread_.join();
        KytDispatchQueue_Free(queue_);
        kyt_event_close(stop_);
    }
    KytDispatchQueue* queue() { return queue_; }
    std::thread::id id() const { return thread_.get_id(); }

private:
    KytDispatchQueue* queue_;
    kyt_event stop_;
    std::thread thread_;
};

} // namespace kyt_test
