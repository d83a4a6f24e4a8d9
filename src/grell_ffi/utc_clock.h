// The UTC clock of the broker entry points: whole seconds since the Unix epoch, read from std::chrono::system_clock
// (rounded down, so a time before the epoch is negative). Behind a seam: a test sets a clock function of its own to
// reach the time edges without waiting, and null brings the system clock back. The seam is a process-wide atomic
// pointer, read once per reading; the function set must be callable from any thread.
#pragma once

#include <cstdint>

namespace grell_ffi {

using UtcClock = int64_t (*)();

int64_t utc_now_seconds();
void set_utc_clock(UtcClock clock);

} // namespace grell_ffi
