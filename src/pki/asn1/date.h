// Dates of the X.509 records: Date with its text form, and its two DER content forms, UTCTime (tag 0x17,
// YYMMDDhhmmssZ) and GeneralizedTime (tag 0x18, YYYYMMDDhhmmssZ). UTC only, whole seconds.
//
// Contract:
// - A Date read from DER has month 1-12, day 1-31 (not checked against the month), hour <= 23, minute and
//   second <= 59; Date::create applies the same checks. A field out of range is the Message "invalid value:
//   invalid parameters provided to Date constructor, expected valid parameters for Date".
// - UTCTime content must be 13 bytes, GeneralizedTime 15, else "invalid value: unsupported date format, expected
//   a valid buffer representing an Asn1 UTCTime (exactly 13 bytes required)" (or "... Asn1 GeneralizedTime
//   (exactly 15 bytes required)"). Each two-character field is 10*(b0 & 0x0F) + (b1 & 0x0F); the closing byte is
//   not examined. A two-digit year above 49 is 19yy, else 20yy.
// - Writing: a UTCTime holds the years 1950 to 2049 only and a GeneralizedTime the years 0 to 9999; a Date
//   outside them is UnsupportedValue rather than a content that would read back as another year.
// - to_text: YYYY-MM-DD hh:mm:ss (e.g. 2020-01-05 07:08:09). Dates order by their fields, which is time order.
// - to_unix_seconds / from_unix_seconds convert with the proleptic Gregorian calendar (no time zone involved).
#pragma once

#include <compare>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "pki/der/der_error.h"
#include "pki/result.h"

namespace pki {

class DerReader;
class DerWriter;

struct Date {
    uint16_t year = 1970;
    uint8_t month = 1;
    uint8_t day = 1;
    uint8_t hour = 0;
    uint8_t minute = 0;
    uint8_t second = 0;

    static Result<Date, DerError> create(uint16_t year, uint8_t month, uint8_t day, uint8_t hour, uint8_t minute,
                                         uint8_t second);
    std::string to_text() const;
    int64_t to_unix_seconds() const;
    // Seconds from 0000-01-01 to 9999-12-31 23:59:59; outside that, UnsupportedValue.
    static Result<Date, DerError> from_unix_seconds(int64_t seconds);

    auto operator<=>(const Date&) const = default;
};

struct UTCTime {
    static constexpr uint8_t der_tag = 0x17;
    Date date;

    static Result<Date, DerError> from_content(std::span<const uint8_t> content);
    static Result<std::vector<uint8_t>, DerError> to_content(const Date& date);
    Result<uint64_t, DerError> encode(DerWriter& writer) const;
    static Result<UTCTime, DerError> decode(DerReader& reader);
    bool operator==(const UTCTime&) const = default;
};

struct GeneralizedTime {
    static constexpr uint8_t der_tag = 0x18;
    Date date;

    static Result<Date, DerError> from_content(std::span<const uint8_t> content);
    static Result<std::vector<uint8_t>, DerError> to_content(const Date& date);
    Result<uint64_t, DerError> encode(DerWriter& writer) const;
    static Result<GeneralizedTime, DerError> decode(DerReader& reader);
    bool operator==(const GeneralizedTime&) const = default;
};

// The names the records use for the two forms.
using UTCTimeAsn1 = UTCTime;
using GeneralizedTimeAsn1 = GeneralizedTime;

Result<Date, DerError> read_utc_time(DerReader& reader);
Result<Date, DerError> read_generalized_time(DerReader& reader);

} // namespace pki
