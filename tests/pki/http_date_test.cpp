/*
 * Checks the conversion between HTTP's IMF-fixdate text and Unix seconds in both directions. A
 * table fixes which texts the parser takes and the exact second each gives, and the second test
 * feeds the formatter's output back to the parser.
 */
#include "pki/http/http_date.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using pki::http::format_imf_fixdate;
using pki::http::parse_imf_fixdate;

TEST(HttpDate, ReadsImfFixdate)
{
    // Refusal is an empty optional and not a special number, because -1 is a valid result: one
    // second before 1970. 29 February is taken for 2000 but not for 1900, which is divisible by
    // 100 and not by 400.
    const std::vector<std::pair<std::string, std::optional<int64_t>>> cases = {
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"Tue, 15 Dec 2026 01:00:00 GMT", 1797296400},
        {"Tue, 29 Feb 2000 23:59:59 GMT", 951868799},
        {"Fri, 31 Dec 9999 23:59:59 GMT", 253402300799},
        {"Wed, 31 Dec 1969 23:59:59 GMT", -1},
        // Not this form, or no such day.
        {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
        {"Sunday, 06-Nov-94 08:49:37 GMT", std::nullopt},
        {"Sun Nov  6 08:49:37 1994", std::nullopt},
        {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
        {" Sun, 06 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 nov 1994 08:49:37 GMT", std::nullopt},
        {"Xyz, 06 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Mon, 29 Feb 1900 00:00:00 GMT", std::nullopt},
        {"Mon, 31 Apr 2024 00:00:00 GMT", std::nullopt},
        {"Mon, 00 Apr 2024 00:00:00 GMT", std::nullopt},
        {"Mon, 01 Apr 2024 24:00:00 GMT", std::nullopt},
        {"Mon, 01 Apr 2024 23:60:00 GMT", std::nullopt},
        {"Mon, 01 Apr 2024 23:59:60 GMT", std::nullopt},
        {"Mon, 01 Apr 2024 2a:59:59 GMT", std::nullopt},
        {"Mon, 01 Apr -024 23:59:59 GMT", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, seconds] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parse_imf_fixdate(text), seconds);
    }
}

TEST(HttpDate, WritesWhatItReads)
{
    EXPECT_EQ(format_imf_fixdate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(format_imf_fixdate(-1), "Wed, 31 Dec 1969 23:59:59 GMT");
    // 951782400 is the start of 29 February 2000, and the last value lies 400 days before 1970, so
    // negative times must come back unchanged as well.
    for (int64_t t : {int64_t{0}, int64_t{951782400}, int64_t{1797296400}, int64_t{4102444800}, int64_t{-86400 * 400}})
        EXPECT_EQ(parse_imf_fixdate(format_imf_fixdate(t)), t) << t;
}

} // namespace
