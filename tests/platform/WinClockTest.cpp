/*
 * Checks the Windows-style clock, time-zone and date formatting functions against answers found
 * elsewhere: Python's datetime, hand-packed DOS words, known zone rules and literal strings. The
 * clock cases meet in FILETIME, a count of 100-nanosecond steps since 1601: fields are turned into
 * it, passed to the function under test and often turned back. The fake clock and the installed
 * time zone outlive a single call, so the fixture puts the real ones back after each of its tests.
 * The formatting tests work on fixed dates and need no fixture.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "platform/rtl/DateUtils.h"
#include "platform/win/Clock.h"
#include "support/FakeTime.h"
#include "support/TestUtil.h"

namespace qz::platform {
namespace {

class ClockTest : public ::testing::Test {
 protected:
  // GoogleTest runs this even when an ASSERT ends the test early, so a fake clock or an installed
  // zone cannot leak into the next test.
  void TearDown() override {
    UseRealClock();
    UseHostTimeZone();
  }
};

using qz::test::SystemTime;

TEST_F(ClockTest, FileTimeAndSystemTimeAgreeWithPython) {
  // Seconds since 1601 spread over the whole range Windows accepts.
  std::vector<uint64_t> seconds = {0, 59, 86399, 86400, 11644473600ULL, 13000000000ULL, 12591158400ULL,
                                   15000000000ULL, 63000000000ULL, 252000000000ULL};
  // One script prints seven numbers for each case, so Python starts once and the loop below must
  // read them in the same order. isoweekday() counts Sunday as 7; the % 7 turns that into 0, as
  // wDayOfWeek has it.
  std::ostringstream script;
  script << "import datetime\nbase=datetime.datetime(1601,1,1)\n";
  for (uint64_t s : seconds)
    script << "d=base+datetime.timedelta(seconds=" << s
           << ")\nprint(d.year,d.month,d.day,d.hour,d.minute,d.second,(d.isoweekday()%7))\n";
  std::istringstream py(qz::test::RunPython(script.str()));
  for (uint64_t s : seconds) {
    SCOPED_TRACE(s);
    int y, mo, d, h, mi, se, dow;
    ASSERT_TRUE(py >> y >> mo >> d >> h >> mi >> se >> dow);
    SYSTEMTIME st;
    // The extra 1234567 steps are 123.4567 ms. wMilliseconds keeps 123 and the rest is lost, so
    // the way back ends in 1230000.
    ASSERT_TRUE(FileTimeToSystemTime(s * 10000000ULL + 1234567, st));
    EXPECT_EQ(st.wYear, y);
    EXPECT_EQ(st.wMonth, mo);
    EXPECT_EQ(st.wDay, d);
    EXPECT_EQ(st.wHour, h);
    EXPECT_EQ(st.wMinute, mi);
    EXPECT_EQ(st.wSecond, se);
    EXPECT_EQ(st.wDayOfWeek, dow);
    EXPECT_EQ(st.wMilliseconds, 123);
    FILETIME back;
    ASSERT_TRUE(SystemTimeToFileTime(st, back));
    EXPECT_EQ(back, s * 10000000ULL + 1230000);
  }
}

TEST_F(ClockTest, SystemTimeToFileTimeRefusesBadFields) {
  FILETIME ft;
  // Each entry breaks one rule: a year before 1601, 29 February in a common year, month 13, hour
  // 24, minute 60, second 60 and 1000 ms.
  for (const SYSTEMTIME& st :
       {SystemTime(1600, 12, 31), SystemTime(2001, 2, 29), SystemTime(2000, 13, 1), SystemTime(2000, 1, 1, 24),
        SystemTime(2000, 1, 1, 0, 60), SystemTime(2000, 1, 1, 0, 0, 60), SystemTime(2000, 1, 1, 0, 0, 0, 1000)}) {
    SetLastError(0);
    EXPECT_FALSE(SystemTimeToFileTime(st, ft));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  // 2000 is divisible by 400, hence a leap year, so the day refused for 2001 is accepted here.
  EXPECT_TRUE(SystemTimeToFileTime(SystemTime(2000, 2, 29), ft));
}

TEST_F(ClockTest, DosDateTimesCoverOnly1980To2107) {
  // A DOS date packs (year - 1980) << 9, month << 5 and day; a DOS time packs hour << 11, minute
  // << 5 and second / 2. For 2026 the year part is 46, and 19 seconds become 9, which reads back
  // as 18. 2107 gives 127, the largest value that seven bits hold.
  struct Case {
    SYSTEMTIME St;
    bool Ok;
    WORD Date, Time;
  } cases[] = {
      {SystemTime(1979, 12, 31, 23, 59, 58), false, 0, 0},
      {SystemTime(1980, 1, 1), true, 0x0021, 0},
      {SystemTime(2026, 12, 12, 10, 13, 19), true, static_cast<WORD>((46 << 9) | (12 << 5) | 12),
       static_cast<WORD>((10 << 11) | (13 << 5) | 9)},
      {SystemTime(2107, 12, 31, 23, 59, 59), true, static_cast<WORD>((127 << 9) | (12 << 5) | 31),
       static_cast<WORD>((23 << 11) | (59 << 5) | 29)},
      {SystemTime(2108, 1, 1), false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.St.wYear);
    FILETIME ft;
    // The years 1979 and 2108 are valid here, so their refusal has to come from the DOS
    // conversion.
    ASSERT_TRUE(SystemTimeToFileTime(c.St, ft));
    WORD date = 0, time = 0;
    EXPECT_EQ(FileTimeToDosDateTime(ft, date, time), c.Ok);
    if (!c.Ok) continue;
    EXPECT_EQ(date, c.Date);
    EXPECT_EQ(time, c.Time);
    FILETIME back;
    ASSERT_TRUE(DosDateTimeToFileTime(date, time, back));
    EXPECT_EQ(back, ft - ft % 20000000);  // two-second steps
  }
  FILETIME ft;
  EXPECT_FALSE(DosDateTimeToFileTime(static_cast<WORD>((1 << 9) | (2 << 5) | 30), 0, ft));  // 1981-02-30
  // Hour 24 fits the five-bit field but is no hour of the day, so unpacking has to check ranges as
  // well.
  EXPECT_FALSE(DosDateTimeToFileTime(0x0021, static_cast<WORD>(24 << 11), ft));
}

TEST_F(ClockTest, FakeClockMovesOnlyWhenAdvancedOrSlept) {
  // The tick count starts five below the 32-bit limit, at 0xFFFFFFFA. Ten more milliseconds give
  // 0x100000004, whose low 32 bits are 4.
  UseFakeClock(kUnixEpochFileTime, 0xFFFFFFFFULL - 5);
  EXPECT_EQ(GetTickCount(), 0xFFFFFFFFu - 5);
  Sleep(10);  // returns at once and moves the clock
  EXPECT_EQ(GetTickCount64(), 0x100000004ULL);
  EXPECT_EQ(GetTickCount(), 4u);  // the 32-bit count wrapped
  AdvanceFakeClock(1000);
  EXPECT_EQ(GetSystemTimeAsFileTime(), kUnixEpochFileTime + 1010 * 10000ULL);
  UseRealClock();
  // Fifty years of 365 days after 1970 end in late 2019, which the real clock has passed and the
  // fake one, still near 1970, has not.
  EXPECT_GT(GetSystemTimeAsFileTime(), kUnixEpochFileTime + 50ULL * 365 * 86400 * 10000000);
}

TEST_F(ClockTest, LocalTimeFollowsTheTimeZoneRecord) {
  TIME_ZONE_INFORMATION tz;
  // Biases are minutes to add to local time to get UTC. 23:30 UTC therefore becomes 00:30 on the
  // next day with -60, and 01:30 when the daylight bias brings the sum to -120.
  tz.Bias = -60;  // one hour east of UTC
  tz.DaylightBias = -60;
  SYSTEMTIME utc = SystemTime(2026, 7, 1, 23, 30);
  FILETIME ft;
  ASSERT_TRUE(SystemTimeToFileTime(utc, ft));
  UseFakeClock(ft, 0);
  struct Case {
    DWORD Id;
    int Day, Hour;
  } cases[] = {{TIME_ZONE_ID_STANDARD, 2, 0}, {TIME_ZONE_ID_DAYLIGHT, 2, 1}, {TIME_ZONE_ID_UNKNOWN, 2, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Id);
    SetTimeZone(tz, c.Id);
    SYSTEMTIME local;
    GetLocalTime(local);
    EXPECT_EQ(local.wDay, c.Day);
    EXPECT_EQ(local.wHour, c.Hour);
    EXPECT_EQ(local.wMinute, 30);
    FILETIME lft, back;
    ASSERT_TRUE(FileTimeToLocalFileTime(ft, lft));
    ASSERT_TRUE(LocalFileTimeToFileTime(lft, back));
    EXPECT_EQ(back, ft);
  }
  SetTimeZone(tz, TIME_ZONE_ID_DAYLIGHT);
  EXPECT_DOUBLE_EQ(Now(), EncodeDate(2026, 7, 2) + EncodeTime(1, 30, 0, 0));
}

// The host zone's rule of one year, worked out from the C library's zone:
// switch days in day-in-month form with the local switch times.
TEST_F(ClockTest, HostZoneRuleOfAYear) {
  const char* old = getenv("TZ");
  // Copied at once, because setenv may invalidate the pointer that getenv returned. After this,
  // old serves just to tell whether TZ was set at all.
  const std::string saved = old ? old : "";
  struct Case {
    const char* Zone;
    WORD Year;
    int32_t Bias, DaylightBias;
    // In these rules the day is which Sunday of the month, with 5 for the last one. The hours are
    // read on the clock in force before the switch, so Prague leaves daylight time at 3, not 2.
    WORD DlMonth, DlDay, DlHour, StMonth, StDay, StHour;
  } cases[] = {
      {"Europe/Prague", 2024, -60, -60, 3, 5, 2, 10, 5, 3},
      {"America/New_York", 2024, 300, -60, 3, 2, 2, 11, 1, 2},
      {"America/New_York", 2005, 300, -60, 4, 1, 2, 10, 5, 2},  // the rule before 2007
      {"Australia/Sydney", 2024, -600, -60, 10, 1, 2, 4, 1, 3},
      {"Asia/Tokyo", 2024, -540, 0, 0, 0, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Zone) + " " + std::to_string(c.Year));
    setenv("TZ", c.Zone, 1);
    tzset();
    TIME_ZONE_INFORMATION tz;
    ASSERT_TRUE(GetTimeZoneInformationForYear(c.Year, tz));
    EXPECT_EQ(tz.Bias, c.Bias);
    EXPECT_EQ(tz.DaylightBias, c.DaylightBias);
    EXPECT_EQ(tz.DaylightDate.wMonth, c.DlMonth);
    EXPECT_EQ(tz.StandardDate.wMonth, c.StMonth);
    // Month 0 marks a zone without daylight time, such as Tokyo, and then the other switch fields
    // carry no meaning.
    if (c.DlMonth != 0) {
      EXPECT_EQ(tz.DaylightDate.wDayOfWeek, 0);
      EXPECT_EQ(tz.DaylightDate.wDay, c.DlDay);
      EXPECT_EQ(tz.DaylightDate.wHour, c.DlHour);
      EXPECT_EQ(tz.StandardDate.wDayOfWeek, 0);
      EXPECT_EQ(tz.StandardDate.wDay, c.StDay);
      EXPECT_EQ(tz.StandardDate.wHour, c.StHour);
    }
  }
  // An installed record serves every year as it stands.
  TIME_ZONE_INFORMATION mine;
  mine.Bias = 123;
  mine.DaylightDate.wMonth = 4;
  SetTimeZone(mine, TIME_ZONE_ID_STANDARD);
  TIME_ZONE_INFORMATION got;
  ASSERT_TRUE(GetTimeZoneInformationForYear(1999, got));
  EXPECT_EQ(got.Bias, 123);
  EXPECT_EQ(got.DaylightDate.wMonth, 4);
  // A year before 1601 is refused even while an installed record would answer for the others.
  EXPECT_FALSE(GetTimeZoneInformationForYear(1600, got));
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST(DateUtilsTest, FormatDateTimeSpecifiers) {
  TDateTime dt = EncodeDate(2026, 3, 7) + EncodeTime(14, 5, 9, 42);
  // Quoted text is copied as it stands and does not part h from a following mm, so that still
  // means minutes. An am/pm marker switches h to the 12-hour clock, turning 14 into 2, and an
  // empty format acts like "c".
  struct Case {
    const char* Format;
    const char* Expected;
  } cases[] = {
      {"yyyymmdd", "20260307"},
      {"yy-m-d", "26-3-7"},
      {"hh:nn:ss.zzz", "14:05:09.042"},
      {"h:m", "14:5"},  // m right after h is minutes
      {"hh\"h\"mm", "14h05"},
      {"ddd dddd mmm mmmm", "Sat Saturday Mar March"},
      {"h:nn am/pm", "2:05 pm"},
      {"h:nn A/P", "2:05 P"},
      {"'yyyy' yyyy", "yyyy 2026"},
      {"dd/mm/yyyy", "07/03/2026"},
      {"", "3/7/2026 2:05:09 PM"},
      {"c", "3/7/2026 2:05:09 PM"},
      {"ddddd", "3/7/2026"},
      {"#_#", "#_#"},
      {"x.log", "x.lo"},  // g is the era, empty in the Gregorian calendar
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Format);
    EXPECT_EQ(FormatDateTime(c.Format, dt), c.Expected);
  }
  // With no time of day, "c" leaves the time out altogether.
  EXPECT_EQ(FormatDateTime("c", EncodeDate(2026, 3, 7)), "3/7/2026");
}

TEST(DateUtilsTest, FileDatesRoundTripAndRefuseBadFields) {
  // The even second matters: a file date stores two-second steps, so 40 survives the round trip
  // exactly.
  TDateTime dt = EncodeDate(2001, 9, 9) + EncodeTime(1, 46, 40, 0);
  int32_t fd = DateTimeToFileDate(dt);
  EXPECT_DOUBLE_EQ(FileDateToDateTime(fd), dt);
  // Dates outside 1980 to 2107 give 0, which the last check shows is not itself a readable date.
  EXPECT_EQ(DateTimeToFileDate(EncodeDate(1979, 12, 31)), 0);
  EXPECT_EQ(DateTimeToFileDate(EncodeDate(2108, 1, 1)), 0);
  EXPECT_THROW(FileDateToDateTime(0), EConvertError);  // month 0
}

}  // namespace
}  // namespace qz::platform
