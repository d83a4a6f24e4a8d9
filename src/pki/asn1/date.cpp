/*
 * Converts dates between DER content, calendar fields and Unix seconds. Reading runs from
 * read_utc_time or read_generalized_time through from_content and from_fields to Date::create,
 * which checks the ranges. Writing runs from encode through to_content, which checks the year, to
 * put_time_fields. Conversion to and from seconds rests on days_from_civil and civil_from_days,
 * which are inverses and count in 400-year eras whose years begin on 1 March.
 */
#include "pki/asn1/date.h"

#include <cstdio>

#include "pki/asn1/values.h"
#include "pki/der/der_reader.h"
#include "pki/der/der_writer.h"

namespace pki {

namespace {

DerError date_error() {
    return DerError::invalid_value("invalid parameters provided to Date constructor", "valid parameters for Date");
}

// The low four bits of an ASCII digit are its value: "47" is 0x34 0x37, giving 4 and 7. There is
// no bounds check, so callers fix the content length first.
unsigned field(std::span<const uint8_t> c, size_t i) { return 10u * (c[i] & 0x0F) + (c[i + 1] & 0x0F); }

// at is the index of the month: 2 after a two-digit year, 4 after a four-digit one. A field is at
// most 10 * 15 + 15 = 165, so the casts to uint8_t lose nothing before create checks the ranges.
Result<Date, DerError> from_fields(unsigned year, size_t at, std::span<const uint8_t> c) {
    return Date::create(static_cast<uint16_t>(year), static_cast<uint8_t>(field(c, at)), static_cast<uint8_t>(field(c, at + 2)),
                        static_cast<uint8_t>(field(c, at + 4)), static_cast<uint8_t>(field(c, at + 6)),
                        static_cast<uint8_t>(field(c, at + 8)));
}

void put_two(std::vector<uint8_t>& out, unsigned v) {
    out.push_back(static_cast<uint8_t>('0' + v / 10 % 10));
    out.push_back(static_cast<uint8_t>('0' + v % 10));
}

void put_time_fields(std::vector<uint8_t>& out, const Date& d) {
    put_two(out, d.month);
    put_two(out, d.day);
    put_two(out, d.hour);
    put_two(out, d.minute);
    put_two(out, d.second);
    out.push_back('Z');
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian), after H. Hinnant's days_from_civil.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    // January and February count as the end of the previous year, which puts the leap day last.
    // Example: 2000-03-01 has era 5 and day 0 of it, so 5 * 146097 - 719468 = 11017 days.
    y -= m <= 2;
    // Division truncates toward zero, so negative years are shifted first to round down: January
    // of year 0 has y = -1, giving era -1 and year 399 of it.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // (153 * n + 2) / 5 is the number of days before the n-th month from March: 0 for March, 31
    // for April, 61 for May.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days before dividing by 365. On an era's last day, 146096, this is
    // (146096 - 100 + 4 - 1) / 365 = 399; a plain division would give 400.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    // Months are numbered from March here, so 0 becomes 3, while 10 and 11 become January and
    // February, whose calendar year is one later.
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

} // namespace

Result<Date, DerError> Date::create(uint16_t year, uint8_t month, uint8_t day, uint8_t hour, uint8_t minute,
                                    uint8_t second) {
    // A leap second written as 60 is refused too.
    if (hour > 23 || month < 1 || month > 12 || day < 1 || day > 31 || minute > 59 || second > 59)
        return Err{date_error()};
    return Date{year, month, day, hour, minute, second};
}

std::string Date::to_text() const {
    // Room even for unchecked fields: 5 year digits, five fields of up to 3 digits and 5
    // separators make 25 characters plus the terminator.
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", unsigned{year}, unsigned{month}, unsigned{day},
                  unsigned{hour}, unsigned{minute}, unsigned{second});
    return buf;
}

int64_t Date::to_unix_seconds() const {
    // A day past the month's end runs on into the next month: 2001-02-30 counts as 2001-03-02.
    return days_from_civil(year, month, day) * 86400 + int64_t{hour} * 3600 + int64_t{minute} * 60 + second;
}

Result<Date, DerError> Date::from_unix_seconds(int64_t seconds) {
    constexpr int64_t kFirst = -62167219200;  // 0000-01-01 00:00:00
    constexpr int64_t kLast = 253402300799;   // 9999-12-31 23:59:59
    // These limits keep the year within 0 to 9999, so the cast to uint16_t below is exact.
    if (seconds < kFirst || seconds > kLast) return Err{DerError::unsupported_value()};
    int64_t days = seconds / 86400;
    int64_t rest = seconds % 86400;
    // For times before 1970 the remainder is negative. -1 gives day 0 and rest -1, corrected to
    // day -1 and 86399, which is 1969-12-31 23:59:59.
    if (rest < 0) {
        rest += 86400;
        days -= 1;
    }
    int64_t y = 0;
    unsigned m = 0, d = 0;
    civil_from_days(days, y, m, d);
    return Date{static_cast<uint16_t>(y), static_cast<uint8_t>(m), static_cast<uint8_t>(d),
                static_cast<uint8_t>(rest / 3600), static_cast<uint8_t>(rest / 60 % 60), static_cast<uint8_t>(rest % 60)};
}

Result<Date, DerError> UTCTime::from_content(std::span<const uint8_t> c) {
    if (c.size() != 13)
        return Err{DerError::invalid_value("unsupported date format",
                                           "a valid buffer representing an Asn1 UTCTime (exactly 13 bytes required)")};
    const unsigned yy = field(c, 0);
    // 49 is read as 2049 and 50 as 1950.
    return from_fields(yy > 49 ? 1900 + yy : 2000 + yy, 2, c);
}

Result<std::vector<uint8_t>, DerError> UTCTime::to_content(const Date& d) {
    if (d.year < 1950 || d.year > 2049) return Err{DerError::unsupported_value()};
    std::vector<uint8_t> out;
    out.reserve(13);
    put_two(out, d.year < 2000 ? d.year - 1900u : d.year - 2000u);
    put_time_fields(out, d);
    return out;
}

Result<Date, DerError> GeneralizedTime::from_content(std::span<const uint8_t> c) {
    if (c.size() != 15)
        return Err{DerError::invalid_value(
            "unsupported date format", "a valid buffer representing an Asn1 GeneralizedTime (exactly 15 bytes required)")};
    return from_fields(100 * field(c, 0) + field(c, 2), 4, c);
}

Result<std::vector<uint8_t>, DerError> GeneralizedTime::to_content(const Date& d) {
    // put_two keeps two digits only, so the century of year 10000, which is 100, would be written
    // as "00".
    if (d.year > 9999) return Err{DerError::unsupported_value()};
    std::vector<uint8_t> out;
    out.reserve(15);
    put_two(out, d.year / 100u);
    put_two(out, d.year % 100u);
    put_time_fields(out, d);
    return out;
}

Result<uint64_t, DerError> UTCTime::encode(DerWriter& writer) const {
    // The content is made first, so an unsupported year returns before the writer is touched.
    PKI_TRY_ASSIGN(const std::vector<uint8_t> content, to_content(date));
    writer.set_primitive_tag(der_tag);
    return writer.write_bytes(content);
}

Result<UTCTime, DerError> UTCTime::decode(DerReader& reader) {
    PKI_TRY_ASSIGN(const Date date, read_utc_time(reader));
    return UTCTime{date};
}

Result<uint64_t, DerError> GeneralizedTime::encode(DerWriter& writer) const {
    PKI_TRY_ASSIGN(const std::vector<uint8_t> content, to_content(date));
    writer.set_primitive_tag(der_tag);
    return writer.write_bytes(content);
}

Result<GeneralizedTime, DerError> GeneralizedTime::decode(DerReader& reader) {
    PKI_TRY_ASSIGN(const Date date, read_generalized_time(reader));
    return GeneralizedTime{date};
}

Result<Date, DerError> read_utc_time(DerReader& reader) {
    uint8_t two[2];
    PKI_TRY_ASSIGN(const std::span<const uint8_t> content, read_identifier_or_date_content(reader, two));
    // content is a view, not a copy, so it is turned into a Date here, while two is still alive.
    return UTCTime::from_content(content);
}

Result<Date, DerError> read_generalized_time(DerReader& reader) {
    uint8_t two[2];
    PKI_TRY_ASSIGN(const std::span<const uint8_t> content, read_identifier_or_date_content(reader, two));
    return GeneralizedTime::from_content(content);
}

} // namespace pki
