// Dates: the two content forms both ways, the pivot year, sizes and ranges with their texts, the text form.
#include "pki/asn1/date.h"

#include <gtest/gtest.h>

#include <cstring>

#include "pki/asn1/element_cursor.h"

namespace pki {
namespace {

using Bytes = std::vector<uint8_t>;

// Takes the characters without the terminating zero, which would otherwise add one byte and upset
// the exact size checks.
Bytes text_bytes(const char* s) { return Bytes(s, s + std::strlen(s)); }

// One text serves every field out of range; it doesn't say which field was wrong.
const std::string kDateRange =
    "Message(\"invalid value: invalid parameters provided to Date constructor, expected valid parameters for Date\")";
// Thirteen bytes are six two-digit fields and the closing Z. The generalized form has fifteen
// because its year takes four digits.
const std::string kUtcSize = "Message(\"invalid value: unsupported date format, expected a valid buffer representing an "
                             "Asn1 UTCTime (exactly 13 bytes required)\")";
const std::string kGenSize = "Message(\"invalid value: unsupported date format, expected a valid buffer representing an "
                             "Asn1 GeneralizedTime (exactly 15 bytes required)\")";

// Folds success and failure into one string, so a table row can expect either a date or an error
// text.
std::string outcome(const Result<Date, DerError>& r) { return r ? r.value().to_text() : r.error().to_string(); }

TEST(Date, UtcTimeContent) {
    // Two-digit years from 50 to 99 belong to the 1900s and those from 00 to 49 to the 2000s, so
    // 49 gives 2049 and 50 gives 1950. The size rows hold 12 and 14 bytes. The refused 13-byte
    // rows each push a single field just past its limit; second 60 is among them, so leap seconds
    // are refused.
    const struct {
        const char* content;
        std::string outcome;
    } cases[] = {
        {"491231235959Z", "2049-12-31 23:59:59"},
        {"500101000000Z", "1950-01-01 00:00:00"},
        {"000229120000Z", "2000-02-29 12:00:00"},
        {"991231235959Z", "1999-12-31 23:59:59"},
        {"200105070809X", "2020-01-05 07:08:09"}, // the closing byte is not examined
        {"49123123595Z", kUtcSize},
        {"4912312359590Z", kUtcSize},
        {"200001000000Z", kDateRange},
        {"201301000000Z", kDateRange},
        {"200100000000Z", kDateRange},
        {"200132000000Z", kDateRange},
        {"200101240000Z", kDateRange},
        {"200101006000Z", kDateRange},
        {"200101000060Z", kDateRange},
        {"200231000000Z", "2020-02-31 00:00:00"}, // the day is not checked against the month
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(UTCTime::from_content(text_bytes(c.content))), c.outcome) << c.content;
}

TEST(Date, GeneralizedTimeContent) {
    // With four year digits there is no pivot: 1949 and 9999 are taken as written. The two size
    // rows are 14 and 16 bytes long.
    const struct {
        const char* content;
        std::string outcome;
    } cases[] = {
        {"20500101000000Z", "2050-01-01 00:00:00"},
        {"19491231235959Z", "1949-12-31 23:59:59"},
        {"99991231235959Z", "9999-12-31 23:59:59"},
        {"2050010100000Z", kGenSize},
        {"205001010000000Z", kGenSize},
        {"20501301000000Z", kDateRange},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outcome(GeneralizedTime::from_content(text_bytes(c.content))), c.outcome) << c.content;
}

TEST(Date, WritingContents) {
    // These are the two ends of what the short form can hold, 1950 to 2049.
    EXPECT_EQ(UTCTime::to_content({1950, 1, 1, 0, 0, 0}).value(), text_bytes("500101000000Z"));
    EXPECT_EQ(UTCTime::to_content({2049, 12, 31, 23, 59, 59}).value(), text_bytes("491231235959Z"));
    EXPECT_EQ(GeneralizedTime::to_content({2050, 1, 2, 3, 4, 5}).value(), text_bytes("20500102030405Z"));
    // The year is padded to four digits, which keeps the content at fifteen bytes.
    EXPECT_EQ(GeneralizedTime::to_content({7, 1, 2, 3, 4, 5}).value(), text_bytes("00070102030405Z"));
    // Years a form cannot hold are refused rather than written as another year.
    EXPECT_EQ(UTCTime::to_content({1949, 12, 31, 0, 0, 0}).error(), DerError::unsupported_value());
    // Written with two digits, 2050 would become 50 and be read back as 1950.
    EXPECT_EQ(UTCTime::to_content({2050, 1, 1, 0, 0, 0}).error(), DerError::unsupported_value());
    EXPECT_EQ(GeneralizedTime::to_content({10000, 1, 1, 0, 0, 0}).error(), DerError::unsupported_value());
}

TEST(Date, ValuesRoundTripUnderTheirTags) {
    // Tag 0x17 with length 0x0D (13) marks the short form, and 0x18 with 0x0F (15) the long one.
    // The tag, not the content, tells them apart.
    const Bytes utc = {0x17, 0x0D, '2', '1', '0', '3', '0', '4', '0', '5', '0', '6', '0', '7', 'Z'};
    EXPECT_EQ(der::from_der<UTCTime>(utc).value().date, (Date{2021, 3, 4, 5, 6, 7}));
    EXPECT_EQ(der::to_bytes(UTCTime{{2021, 3, 4, 5, 6, 7}}).value(), utc);
    const Bytes gen = {0x18, 0x0F, '2', '0', '5', '0', '0', '1', '0', '1', '0', '0', '0', '0', '0', '0', 'Z'};
    EXPECT_EQ(der::from_der<GeneralizedTime>(gen).value().date, (Date{2050, 1, 1, 0, 0, 0}));
    EXPECT_EQ(der::to_bytes(GeneralizedTime{{2050, 1, 1, 0, 0, 0}}).value(), gen);
    // The error is the plain invalid-data case and not the size text, although the content is
    // empty, so the tag is judged before the content.
    const Bytes seq = {0x30, 0x00};
    EXPECT_EQ(der::from_der<UTCTime>(seq).error(), DerError::invalid_data());
}

TEST(Date, TextAndOrder) {
    EXPECT_EQ((Date{2021, 3, 4, 5, 6, 7}).to_text(), "2021-03-04 05:06:07");
    EXPECT_EQ((Date{7, 1, 2, 3, 4, 5}).to_text(), "0007-01-02 03:04:05");
    // The later fields of the first date are all larger, so this holds only if the year is
    // compared first.
    EXPECT_LT((Date{2020, 12, 31, 23, 59, 59}), (Date{2021, 1, 1, 0, 0, 0}));
    // create() applies the same rule as the readers: each field has its own range, so 30 February
    // passes and hour 24 doesn't.
    EXPECT_EQ(Date::create(2020, 2, 30, 0, 0, 0).value(), (Date{2020, 2, 30, 0, 0, 0}));
    EXPECT_EQ(Date::create(2020, 1, 1, 24, 0, 0).error().to_string(), kDateRange);
}

TEST(Date, UnixSeconds) {
    // The rows cover a leap day in a century year (1 March 2000 is day 11017, times 86400), the
    // first second beyond a signed 32-bit count, and times before 1970. For -1 the division into
    // days has to round down: day -1, second 86399.
    const struct {
        Date date;
        int64_t seconds;
    } cases[] = {
        {{1970, 1, 1, 0, 0, 0}, 0},
        {{2000, 3, 1, 0, 0, 0}, 951868800},
        {{2038, 1, 19, 3, 14, 8}, 2147483648},
        {{1969, 12, 31, 23, 59, 59}, -1},
        {{1950, 1, 1, 0, 0, 0}, -631152000},
        {{9999, 12, 31, 23, 59, 59}, 253402300799},
        {{0, 1, 1, 0, 0, 0}, -62167219200},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.date.to_unix_seconds(), c.seconds) << c.date.to_text();
        EXPECT_EQ(Date::from_unix_seconds(c.seconds).value(), c.date) << c.seconds;
    }
    // One second after the last row's 9999 date would be year 10000, which the four-digit form
    // can't hold.
    EXPECT_EQ(Date::from_unix_seconds(253402300800).error(), DerError::unsupported_value());
}

} // namespace
} // namespace pki
