/*
 * Keeps one process-wide version record behind a mutex. A query parses the override or the kernel
 * release into a local value and then stores it, and readers take a copy. Until a query has run
 * the record is zero, which the 6.2 test answers with false.
 */
#include "utils/os.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

namespace {

std::mutex versionLock;
KytOsVersion versionRecord{};

// Reads up to three dot-separated numbers at the start of the text; false when the first is missing.
bool ParseVersion(const char* text, KytOsVersion* version)
{
    if (!text)
        return false;
    uint32_t parts[3] = {0, 0, 0};
    const char* p = text;
    for (int i = 0; i < 3; i++) {
        if (*p < '0' || *p > '9') {
            if (i == 0)
                return false;
            // Missing later parts stay 0: "6.2-rc1" gives 6, 2, 0.
            break;
        }
        uint64_t value = 0;
        while (*p >= '0' && *p <= '9') {
            value = value * 10 + static_cast<uint64_t>(*p - '0');
            // Checked after every digit, so the 64-bit value cannot overflow however long the
            // number is.
            if (value > UINT32_MAX)
                return false;
            p++;
        }
        parts[i] = static_cast<uint32_t>(value);
        if (*p != '.')
            break;
        p++;
    }
    version->major = parts[0];
    version->minor = parts[1];
    version->build = parts[2];
    return true;
}

} // namespace

void KytOsVersion_Query()
{
    KytOsVersion version{};
    const char* override = getenv("DREX_OS_VERSION");
    if (override && *override) {
        // An override that does not parse gives a zero record; the kernel release is consulted
        // only when the variable is unset or empty.
        if (!ParseVersion(override, &version))
            version = KytOsVersion{};
    } else {
        utsname names{};
        if (uname(&names) != 0 || !ParseVersion(names.release, &version))
            version = KytOsVersion{};
    }
    std::lock_guard<std::mutex> guard(versionLock);
    versionRecord = version;
}

KytOsVersion KytOsVersion_Get()
{
    std::lock_guard<std::mutex> guard(versionLock);
    return versionRecord;
}

bool KytOsVersion_IsAtLeast62(const KytOsVersion* version)
{
    return version && (version->major > 6 || (version->major == 6 && version->minor >= 2));
}


