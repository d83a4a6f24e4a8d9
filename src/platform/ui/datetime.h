// Times as kernel32 keeps them: a FILETIME counts 100-nanosecond intervals
// since 1601-01-01, a SYSTEMTIME holds the calendar fields; and times of day
// as the user's locale writes them (GetTimeFormatEx), from the locale Qt
// takes from the environment (LC_ALL, LC_TIME, LANG). Local time is the C
// library's (TZ).
#pragma once

#include "platform/ui/win_types.h"

namespace kyt::win {

struct FILETIME {
    DWORD dwLowDateTime = 0;
    DWORD dwHighDateTime = 0;
};

struct SYSTEMTIME {
    WORD wYear = 0;
    WORD wMonth = 0;
    WORD wDayOfWeek = 0;
    WORD wDay = 0;
    WORD wHour = 0;
    WORD wMinute = 0;
    WORD wSecond = 0;
    WORD wMilliseconds = 0;
};

constexpr const WCHAR* LOCALE_NAME_USER_DEFAULT = nullptr;

// The UTC time as the local time zone has it at that moment. FALSE for a
// null argument or a time the C library cannot convert.
BOOL FileTimeToLocalFileTime(const FILETIME* utc, FILETIME* local);
// The calendar fields of the time (Gregorian, years 1601 to 30827). FALSE
// for a null argument or a time past that range.
BOOL FileTimeToSystemTime(const FILETIME* time, SYSTEMTIME* out);

// The time of day of `time` in the user's locale's long time format without
// its time zone ("14:05:09", "2:05:09 PM"). Only the default format (null)
// is known here. Writes at most count units with the terminator and answers
// their number (the terminator included); with count 0 the number needed.
// 0 for a format, a null time, a time of day out of range or a buffer too
// small (nothing written then). Any thread.
int GetTimeFormatEx(const WCHAR* locale, DWORD flags, const SYSTEMTIME* time, const WCHAR* format, WCHAR* out,
                    int count);

} // namespace kyt::win
