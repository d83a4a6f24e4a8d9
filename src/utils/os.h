// What the program asks of the operating system itself: the version record (from the kernel release).
#pragma once

#include <cstdint>

// ---- OS version ----

struct KytOsVersion {
    uint32_t major;
    uint32_t minor;
    uint32_t build;
};

// Refreshes the process-wide record from the kernel release (uname), or from DREX_OS_VERSION
// ("major.minor.build") when that is set; the record stays zero when neither gives a number.
void KytOsVersion_Query();
// A copy of the record as the last query left it.
KytOsVersion KytOsVersion_Get();
// True for 6.2 and later.
bool KytOsVersion_IsAtLeast62(const KytOsVersion* version);
