/*
 * Turns the version parts handed in by the build into a packed decimal number, separate integers
 * and a literal text. Pack is the one place that builds the number, and the split undoes it with
 * the same two factors. The protocol form and the long form share minor and patch and differ in
 * the major alone. The data is all constant, so calls need no order.
 */
#include "utils/version.h"

// The parts are given by the build from the project version.
#if !defined(KYT_VERSION_MAJOR) || !defined(KYT_VERSION_MINOR) || !defined(KYT_VERSION_PATCH) ||                       \
    !defined(KYT_VERSION_LONG_MAJOR)
#error "the build passes the version parts"
#endif

// Two steps, because # takes its argument unexpanded: used directly it would give the macro's name
// instead of its number.
#define KYT_VERSION_TEXT_(x) #x
#define KYT_VERSION_TEXT(x) KYT_VERSION_TEXT_(x)

namespace {

constexpr uint32_t MAJOR_FACTOR = 10000;
constexpr uint32_t MINOR_FACTOR = 100;

constexpr uint8_t MAJOR = KYT_VERSION_MAJOR;
constexpr uint8_t MINOR = KYT_VERSION_MINOR;
constexpr uint8_t PATCH = KYT_VERSION_PATCH;
constexpr uint16_t LONG_MAJOR = KYT_VERSION_LONG_MAJOR;
constexpr const char* LONG_TEXT = KYT_VERSION_TEXT(KYT_VERSION_LONG_MAJOR) "." KYT_VERSION_TEXT(
    KYT_VERSION_MINOR) "." KYT_VERSION_TEXT(KYT_VERSION_PATCH);

// Minor and patch have two decimal digits each; 1.100.0 would pack to 20000, the same as 2.0.0.
static_assert(KYT_VERSION_MAJOR <= 0xFF && KYT_VERSION_MINOR < 100 && KYT_VERSION_PATCH < 100,
              "the version parts must fit the packed form");

// Oldest viewer the strict check accepts: 2.3.0.
constexpr uint32_t STRICT_MINIMUM = 2 * MAJOR_FACTOR + 3 * MINOR_FACTOR;

constexpr uint32_t Pack(uint32_t major, uint32_t minor, uint32_t patch)
{
    return major * MAJOR_FACTOR + minor * MINOR_FACTOR + patch;
}

template <typename T> void Put(T* out, T value)
{
    if (out)
        *out = value;
}

} // namespace

uint32_t KytVersion_Get(uint8_t* major, uint8_t* minor, uint8_t* patch)
{
    Put(major, MAJOR);
    Put(minor, MINOR);
    Put(patch, PATCH);
    return Pack(MAJOR, MINOR, PATCH);
}

uint32_t KytVersion_Get64(uint16_t* major, uint16_t* minor, uint16_t* patch)
{
    Put(major, LONG_MAJOR);
    // The type is spelled out because the pointer and the 8-bit constant would deduce different T.
    Put<uint16_t>(minor, MINOR);
    Put<uint16_t>(patch, PATCH);
    return Pack(LONG_MAJOR, MINOR, PATCH);
}

uint8_t KytVersion_GetMajor()
{
    return MAJOR;
}

uint8_t KytVersion_GetMinor()
{
    return MINOR;
}

uint8_t KytVersion_GetPatch()
{
    return PATCH;
}

const char* KytVersion_GetString()
{
    return LONG_TEXT;
}

uint32_t KytVersion_Make(uint8_t major, uint8_t minor, uint8_t patch)
{
    return Pack(major, minor, patch);
}

uint32_t KytVersion_Make64(uint16_t major, uint16_t minor, uint16_t patch)
{
    return Pack(major, minor, patch);
}

void KytVersion_Split(uint32_t version, uint8_t* major, uint8_t* minor, uint8_t* patch)
{
    // 200203 gives 20, then 203 / 100 = 2, then 3. The major must be at most 255 to survive the
    // cast.
    Put(major, static_cast<uint8_t>(version / MAJOR_FACTOR));
    Put(minor, static_cast<uint8_t>(version % MAJOR_FACTOR / MINOR_FACTOR));
    Put(patch, static_cast<uint8_t>(version % MINOR_FACTOR));
}

bool KytVersion_CheckCompatibility(uint32_t peer, uint32_t own, bool strict)
{
    (void)own;
    // 2.2.99 packs to 20299 and is refused under strict; 20300 is the first to pass.
    return !strict || peer >= STRICT_MINIMUM;
}
