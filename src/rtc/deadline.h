// A deadline for the blocking steps of the I/O layers: the milliseconds left of a time-out, usable as the time-out
// of the next wait. KYT_INFINITE (or anything beyond the timer's range) never expires.
#pragma once

#include "utils/event.h"
#include "utils/timer.h"

#include <cstdint>

class KytDeadline {
public:
    explicit KytDeadline(uint32_t timeoutMs)
    {
        int32_t ms = timeoutMs > static_cast<uint32_t>(INT32_MAX) ? -1 : static_cast<int32_t>(timeoutMs);
        KytTimer_Create(&timer_, ms, 0);
        KytTimer_Start(&timer_, 0);
    }
    uint32_t Left()
    {
        int32_t left = KytTimer_GetTimeout(&timer_, 0);
        return left < 0 ? KYT_INFINITE : static_cast<uint32_t>(left);
    }

private:
    KytTimer timer_;
};
