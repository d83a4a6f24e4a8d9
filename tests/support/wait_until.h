// Polling wait for tests: calls done() every few milliseconds until it returns true or the time-out passes, then
// returns its last answer. For conditions another thread or process makes true; the time-out is a bound for a
// loaded machine, never a measurement.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace kyt_test {

inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout,
                      std::chrono::milliseconds poll = std::chrono::milliseconds(5))
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (done())
            return true;
        std::this_thread::sleep_for(poll);
    }
    return done();
}

} // namespace kyt_test
