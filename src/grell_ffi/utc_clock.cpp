/*
 * Reads the time through one shared atomic pointer: the installed clock function if there is one,
 * else the system clock.
 */
#include "grell_ffi/utc_clock.h"

#include <atomic>
#include <chrono>

namespace grell_ffi {
namespace {

std::atomic<UtcClock> g_clock{nullptr};

} // namespace

int64_t utc_now_seconds()
{
    // Loaded once into a local, so a concurrent reset to null cannot fall between the test and the
    // call.
    if (const UtcClock clock = g_clock.load(std::memory_order_acquire))
        return clock();
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::floor<std::chrono::seconds>(since_epoch).count();
}

void set_utc_clock(UtcClock clock)
{
    g_clock.store(clock, std::memory_order_release);
}

} // namespace grell_ffi
