/*
 * Converts file times, counted in 100-nanosecond ticks since 1601, to local time and to calendar
 * fields, and formats a time of day in the system locale. Both conversions go through Unix seconds
 * and the C library, and reject results or inputs beyond the largest supported tick count. The
 * formatter works in two calls: a count of 0 asks for the length, a second call fills the buffer.
 */
#include "platform/ui/datetime.h"

#include "platform/ui/window.h"

#include <QLocale>
#include <QRegularExpression>
#include <QTime>

#include <cstdint>
#include <ctime>

namespace kyt::win {

namespace {

constexpr uint64_t kTicksPerSecond = 10000000;
constexpr int64_t kEpochDifference = 11644473600; // seconds from 1601-01-01 to 1970-01-01
constexpr uint64_t kMaxTicks = 0x7FFFFFFFFFFFFFFFull; // 30828-09-14, the end of the range

uint64_t TicksOf(const FILETIME& t)
{
    return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

FILETIME FileTimeOf(uint64_t ticks)
{
    FILETIME t;
    t.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFFu);
    t.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return t;
}

} // namespace

BOOL FileTimeToLocalFileTime(const FILETIME* utc, FILETIME* local)
{
    if (!utc || !local)
        return FALSE;
    const uint64_t ticks = TicksOf(*utc);
    // The subtraction is signed because times before 1970 give negative seconds: tick 0 becomes
    // -11644473600.
    const auto seconds = static_cast<time_t>(static_cast<int64_t>(ticks / kTicksPerSecond) - kEpochDifference);
    struct tm parts {};
    if (!localtime_r(&seconds, &parts))
        return FALSE;
    // The offset is the one in force at that instant, daylight saving included. One hour east adds
    // 36000000000 ticks, and the fraction of a second is kept. A time just after 1601 in a zone
    // west of UTC would go below zero and is refused.
    const int64_t shifted = static_cast<int64_t>(ticks) + static_cast<int64_t>(parts.tm_gmtoff) * 10000000;
    if (shifted < 0 || static_cast<uint64_t>(shifted) > kMaxTicks)
        return FALSE;
    *local = FileTimeOf(static_cast<uint64_t>(shifted));
    return TRUE;
}

BOOL FileTimeToSystemTime(const FILETIME* time, SYSTEMTIME* out)
{
    if (!time || !out)
        return FALSE;
    const uint64_t ticks = TicksOf(*time);
    if (ticks > kMaxTicks)
        return FALSE;
    const auto seconds = static_cast<time_t>(static_cast<int64_t>(ticks / kTicksPerSecond) - kEpochDifference);
    struct tm parts {};
    if (!gmtime_r(&seconds, &parts))
        return FALSE;
    // struct tm counts years from 1900 and months from 0.
    out->wYear = static_cast<WORD>(parts.tm_year + 1900);
    out->wMonth = static_cast<WORD>(parts.tm_mon + 1);
    out->wDayOfWeek = static_cast<WORD>(parts.tm_wday);
    out->wDay = static_cast<WORD>(parts.tm_mday);
    out->wHour = static_cast<WORD>(parts.tm_hour);
    out->wMinute = static_cast<WORD>(parts.tm_min);
    out->wSecond = static_cast<WORD>(parts.tm_sec);
    // The ticks left over from whole seconds are cut down, not rounded: 1234567 gives 123 ms.
    out->wMilliseconds = static_cast<WORD>((ticks % kTicksPerSecond) / 10000);
    return TRUE;
}

int GetTimeFormatEx(const WCHAR*, DWORD, const SYSTEMTIME* time, const WCHAR* format, WCHAR* out, int count)
{
    // Only the locale's own format is supported, so a caller's format string is refused. The
    // locale name and the flags are ignored. A null buffer is accepted when count is 0.
    if (format || !time || count < 0 || (count > 0 && !out)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const QTime t(time->wHour, time->wMinute, time->wSecond);
    if (!t.isValid()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const QLocale locale = QLocale::system();
    // The long format names the time zone ("t"); a time of day in a transcript goes without it.
    QString pictures = locale.timeFormat(QLocale::LongFormat);
    // Removes the zone letters with the blanks around them: "HH:mm:ss t" becomes "HH:mm:ss". If
    // nothing is left, the next line uses a fixed 24-hour format.
    pictures.remove(QRegularExpression(QStringLiteral("\\s*\\bt+\\b\\s*")));
    const QString text = locale.toString(t, pictures.trimmed().isEmpty() ? QStringLiteral("HH:mm:ss") : pictures);
    // Includes the terminating zero: "14:05:09" needs 9. A buffer of 8 fails with nothing written.
    const int needed = static_cast<int>(text.size()) + 1;
    if (count == 0)
        return needed;
    if (count < needed) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    for (qsizetype i = 0; i < text.size(); ++i)
        out[i] = text[i].unicode();
    out[text.size()] = 0;
    return needed;
}

} // namespace kyt::win
