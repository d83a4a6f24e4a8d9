// Times in the seam: the calendar fields of a FILETIME, the local time zone's shift of one and the time of day in
// the user's locale, with the answers for arguments out of range.
#include "platform/ui/datetime.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <string>

using namespace kyt::win;

namespace {

// A FILETIME counts steps of 100 ns from 1601-01-01 UTC, which lies 11644473600 seconds before the
// Unix epoch. Each second is 10000000 ticks, so 8900000 extra ticks are 890 ms.
FILETIME FromUnix(int64_t seconds, int64_t extraTicks = 0)
{
    const auto ticks = static_cast<uint64_t>((seconds + 11644473600) * 10000000 + extraTicks);
    FILETIME t;
    t.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFFu);
    t.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return t;
}

int64_t TicksOf(const FILETIME& t)
{
    // The high half is widened before the shift, because shifting a 32-bit value by 32 is
    // undefined.
    return static_cast<int64_t>((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
}

TEST(DateTime, AFileTimesCalendarFields)
{
    const FILETIME t = FromUnix(1614834367, 8900000); // 2021-03-04 05:06:07.890 UTC, a Thursday
    SYSTEMTIME st;
    ASSERT_TRUE(FileTimeToSystemTime(&t, &st));
    EXPECT_EQ(st.wYear, 2021);
    EXPECT_EQ(st.wMonth, 3);
    EXPECT_EQ(st.wDay, 4);
    EXPECT_EQ(st.wDayOfWeek, 4);
    EXPECT_EQ(st.wHour, 5);
    EXPECT_EQ(st.wMinute, 6);
    EXPECT_EQ(st.wSecond, 7);
    EXPECT_EQ(st.wMilliseconds, 890);
    // Zero ticks is the epoch itself and is a valid time.
    const FILETIME zero{};
    ASSERT_TRUE(FileTimeToSystemTime(&zero, &st));
    EXPECT_EQ(st.wYear, 1601);
    EXPECT_EQ(st.wMonth, 1);
    EXPECT_EQ(st.wDay, 1);
    FILETIME past;
    past.dwLowDateTime = 0;
    // This sets the top bit of the 64-bit count, which is negative when read as signed, and such a
    // time is refused.
    past.dwHighDateTime = 0x80000000u;
    EXPECT_FALSE(FileTimeToSystemTime(&past, &st));
    EXPECT_FALSE(FileTimeToSystemTime(nullptr, &st));
    EXPECT_FALSE(FileTimeToSystemTime(&t, nullptr));
}

TEST(DateTime, TheLocalTimeIsShiftedByTheZonesOffsetAtThatMoment)
{
    const int64_t seconds = 1614834367;
    const FILETIME utc = FromUnix(seconds);
    FILETIME local;
    ASSERT_TRUE(FileTimeToLocalFileTime(&utc, &local));
    const auto when = static_cast<time_t>(seconds);
    struct tm parts {};
    ASSERT_NE(localtime_r(&when, &parts), nullptr);
    // tm_gmtoff is the offset in seconds east of UTC at that moment, daylight saving included, so
    // an hour's shift is 36000000000 ticks.
    EXPECT_EQ(TicksOf(local) - TicksOf(utc), static_cast<int64_t>(parts.tm_gmtoff) * 10000000);
    EXPECT_FALSE(FileTimeToLocalFileTime(nullptr, &local));
    EXPECT_FALSE(FileTimeToLocalFileTime(&utc, nullptr));
}

TEST(DateTime, ATimeOfDayInTheUsersFormat)
{
    SYSTEMTIME st;
    st.wHour = 14;
    st.wMinute = 5;
    st.wSecond = 9;
    // With no buffer and size 0 the call answers the length needed, counting the terminating null.
    // That is why the text's size plus one must equal it.
    const int needed = GetTimeFormatEx(LOCALE_NAME_USER_DEFAULT, 0, &st, nullptr, nullptr, 0);
    ASSERT_GT(needed, 1);
    WCHAR buffer[64] = {};
    ASSERT_EQ(GetTimeFormatEx(LOCALE_NAME_USER_DEFAULT, 0, &st, nullptr, buffer, 64), needed);
    std::string text;
    for (int i = 0; buffer[i]; ++i)
        text += static_cast<char>(buffer[i]);
    EXPECT_EQ(static_cast<int>(text.size()) + 1, needed);
    // Both 14:05:09 and 2:05:09 PM contain this, so the check holds for 24-hour and 12-hour
    // locales.
    EXPECT_NE(text.find("05:09"), std::string::npos) << text;
    EXPECT_EQ(GetTimeFormatEx(LOCALE_NAME_USER_DEFAULT, 0, &st, nullptr, buffer, needed - 1), 0) << "too small";
    const WCHAR picture[] = {'H', 0};
    EXPECT_EQ(GetTimeFormatEx(LOCALE_NAME_USER_DEFAULT, 0, &st, picture, buffer, 64), 0) << "only the default format";
    st.wHour = 25;
    EXPECT_EQ(GetTimeFormatEx(LOCALE_NAME_USER_DEFAULT, 0, &st, nullptr, buffer, 64), 0);
    EXPECT_EQ(GetTimeFormatEx(LOCALE_NAME_USER_DEFAULT, 0, nullptr, nullptr, buffer, 64), 0);
}

} // namespace
