// HTTP dates in the preferred form of HTTP/1.1 (IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT"), as the Date header
// of a signed request carries them. Always UTC; the process's time zone is never consulted.
//
// parse_imf_fixdate accepts exactly that form: a day name, a comma, two-digit day, month name, four-digit year,
// two-digit hour, minute and second (second 60 is refused), "GMT", single spaces, nothing before or after. The day
// name is not compared with the date. The obsolete RFC 850 and asctime forms are refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pki::http {

// Seconds since the Unix epoch, or nothing for a text that is no IMF-fixdate or names a day that does not exist.
std::optional<int64_t> parse_imf_fixdate(std::string_view text);
// The IMF-fixdate of a time from year 0 to 9999 (the calendar of pki::Date); an empty text beyond.
std::string format_imf_fixdate(int64_t seconds);

} // namespace pki::http
