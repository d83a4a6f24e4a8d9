/*
 * Converts between IMF-fixdate text and Unix seconds. Parsing checks the fixed punctuation first,
 * then reads the fields at fixed positions and tests their ranges; formatting works out the
 * weekday itself from the day count. Both leave the remaining calendar arithmetic to Date.
 */
#include "pki/http/http_date.h"

#include "pki/asn1/date.h"

#include <array>
#include <cstdio>

namespace pki::http {
namespace {

constexpr std::array<std::string_view, 7> kDays = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"}; // from 1970-01-01
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool is_leap(int64_t y)
{
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

unsigned days_in_month(int64_t y, unsigned m)
{
    static constexpr unsigned kLengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap(y) ? 29 : kLengths[m - 1];
}

// The number written by `count` digits at `pos`, or -1.
int digits(std::string_view text, size_t pos, size_t count)
{
    // The caller must ensure that pos + count lies within text; parse_imf_fixdate does so by
    // testing the length of 29 first.
    int value = 0;
    for (size_t i = pos; i < pos + count; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return -1;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

} // namespace

std::optional<int64_t> parse_imf_fixdate(std::string_view text)
{
    // "Sun, 06 Nov 1994 08:49:37 GMT"
    //  0123456789012345678901234567 8
    if (text.size() != 29 || text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' || text[16] != ' ' ||
        text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT")
        return std::nullopt;
    bool day_known = false;
    for (std::string_view day : kDays)
        day_known = day_known || text.substr(0, 3) == day;
    unsigned month = 0;
    for (unsigned i = 0; i < kMonths.size(); ++i)
        if (text.substr(8, 3) == kMonths[i])
            month = i + 1;
    const int day = digits(text, 5, 2), year = digits(text, 12, 4);
    const int hour = digits(text, 17, 2), minute = digits(text, 20, 2), second = digits(text, 23, 2);
    // month == 0 is ruled out before days_in_month uses month - 1 as an index. 29 Feb 1900 is
    // refused here, 29 Feb 2000 passes.
    if (!day_known || month == 0 || day < 1 || year < 0 || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
        second < 0 || second > 59 || static_cast<unsigned>(day) > days_in_month(year, month))
        return std::nullopt;
    const Date date{static_cast<uint16_t>(year), static_cast<uint8_t>(month), static_cast<uint8_t>(day),
                    static_cast<uint8_t>(hour), static_cast<uint8_t>(minute), static_cast<uint8_t>(second)};
    return date.to_unix_seconds();
}

std::string format_imf_fixdate(int64_t seconds)
{
    const auto date = Date::from_unix_seconds(seconds);
    if (!date)
        return {}; // beyond the years 0 to 9999
    // Division rounds toward zero, so a time before 1970 that is not a midnight needs one day
    // less: -1 / 86400 is 0, corrected to -1, and the weekday becomes (-1 + 7) % 7 = 6, "Wed" for
    // 31 Dec 1969.
    int64_t days = seconds / 86400;
    if (seconds % 86400 < 0)
        --days;
    const int64_t weekday = ((days % 7) + 7) % 7;
    char out[40];
    std::snprintf(out, sizeof(out), "%.3s, %02u %.3s %04u %02u:%02u:%02u GMT", kDays[weekday].data(),
                  unsigned{date->day}, kMonths[date->month - 1].data(), unsigned{date->year}, unsigned{date->hour},
                  unsigned{date->minute}, unsigned{date->second});
    return out;
}

} // namespace pki::http
