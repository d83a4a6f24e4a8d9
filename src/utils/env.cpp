/*
 * Reads and changes process environment variables, with one name check in front of getenv, setenv
 * and unsetenv, and turns their text into copies, booleans or clamped integers.
 */
#include "utils/env.h"

#include "utils/string.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// A name is a non-empty text without '='.
bool IsValidName(const char* name)
{
    return name && *name && !std::strchr(name, '=');
}

// Points into the environment itself, so the text must be used or copied before the variable is
// changed.
const char* Lookup(const char* name)
{
    return IsValidName(name) ? std::getenv(name) : nullptr;
}

} // namespace

bool KytEnv_Exists(const char* name)
{
    return Lookup(name) != nullptr;
}

char* KytEnv_GetString(const char* name)
{
    return KytString_Strndup(Lookup(name), SIZE_MAX);
}

bool KytEnv_GetBoolValue(const char* name, bool defaultValue)
{
    const char* value = Lookup(name);
    if (KytString_Equals(value, "1") || KytString_IEquals(value, "TRUE"))
        return true;
    if (KytString_Equals(value, "0") || KytString_IEquals(value, "FALSE"))
        return false;
    return defaultValue;
}

int32_t KytEnv_GetIntValue(const char* name, int32_t defaultValue)
{
    const char* value = Lookup(name);
    if (!value)
        return defaultValue;
    // Text after the digits is ignored: "12ms" gives 12, and "abc" gives 0 rather than the
    // default. "3000000000" ends as INT32_MAX.
    const long number = std::strtol(value, nullptr, 10);
    // Out-of-range values saturate instead of wrapping.
    if (number > INT32_MAX)
        return INT32_MAX;
    if (number < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(number);
}

bool KytEnv_Set(const char* name, const char* value)
{
    if (!IsValidName(name))
        return false;
    // The 1 makes setenv replace an existing value.
    return (value ? setenv(name, value, 1) : unsetenv(name)) == 0;
}
