/*
 * Checks date, time-zone, RFC 822, charset, header-line, path, link and query-string helpers
 * against literal results, plus one long run against offsets printed by Python. The zone under
 * test comes from one of two places: the TZ environment variable, set through the fixture, or a
 * zone record installed with platform::SetTimeZone. Both outlive a single call, so the fixture
 * restores TZ after each of its tests, and a local guard in the tests that install a record puts
 * the host zone back. Tests that depend on a zone must choose it before calling a helper.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <sstream>

#include "base/DateUnit.h"
#include "support/FakeTime.h"
#include "support/TestUtil.h"

namespace qz {
namespace {

// Runs a test in a given process time zone and restores the old one.
class ZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TZ");
    // An unset TZ is remembered apart from an empty one, because the C library treats the two
    // differently. The text is copied, since a later setenv may invalidate the pointer from
    // getenv.
    HadTZ = old != nullptr;
    if (HadTZ) OldTZ = old;
  }
  void TearDown() override {
    if (HadTZ)
      setenv("TZ", OldTZ.c_str(), 1);
    else
      unsetenv("TZ");
    // Changing the variable is not enough: tzset makes the C library read it again.
    tzset();
  }
  static void Zone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  // Packs a DOS date and time: year since 1980 from bit 25, month from 21, day from 16, hour from
  // 11, minute from 5, with the seconds left at zero. 2024-07-15 00:00 becomes 0x58EF0000. The
  // shifts are done unsigned because years from 2044 on reach the sign bit.
  static int32_t DosDate(int y, int m, int d, int h = 0, int n = 0) {
    return static_cast<int32_t>((static_cast<uint32_t>(y - 1980) << 25) | (static_cast<uint32_t>(m) << 21) |
                                (static_cast<uint32_t>(d) << 16) | (static_cast<uint32_t>(h) << 11) |
                                (static_cast<uint32_t>(n) << 5));
  }
  bool HadTZ = false;
  std::string OldTZ;
};

TEST(DateUnit, MonthsAndWeekdays) {
  EXPECT_EQ(MonthFromName("dec"), 12);
  EXPECT_EQ(MonthFromName("JAN"), 1);
  EXPECT_EQ(MonthFromName("Sep"), 9);
  // An unknown or empty name yields 1, so the result alone does not tell it from January.
  EXPECT_EQ(MonthFromName("Foo"), 1);
  EXPECT_EQ(MonthFromName(""), 1);
  const struct {
    int y, m, wd, n, day;
  } cases[] = {
      {2024, 3, 0, 5, 31}, {2024, 3, 0, 2, 10}, {2024, 3, 0, 1, 3},  {2024, 2, 4, 5, 29},
      {2023, 10, 0, 5, 29}, {2024, 10, 0, 1, 6}, {2025, 4, 0, 1, 6}, {2024, 9, 6, 4, 28},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.y) + "-" + std::to_string(c.m) + " wd " + std::to_string(c.wd));
    // Weekday 0 is Sunday. The Sundays of March 2024 are 3, 10, 17, 24 and 31, so n = 2 gives 10
    // and n = 5 gives 31.
    EXPECT_EQ(NthWeekdayOfMonth(c.y, c.m, c.wd, c.n), c.day);
  }
  // Month 13 yields 0, which can't be mistaken for a day of the month.
  EXPECT_EQ(NthWeekdayOfMonth(2024, 13, 0, 1), 0);
}

TEST_F(ZoneTest, BiasFollowsTheRulesOfTheDateGiven) {
  // POSIX counts offsets west of UTC, so CET-1 lies one hour east. The bias has the same sense,
  // minutes to add to local time to get UTC: -60 in winter, -120 in summer.
  Zone("CET-1CEST,M3.5.0,M10.5.0/3");
  EXPECT_EQ(GetTimeZoneBias(DosDate(2024, 7, 15)), -120);
  EXPECT_EQ(GetTimeZoneBias(DosDate(2024, 12, 15)), -60);
  // The packed time is 00:00, before the 02:00 switch, yet the summer bias is expected: the day
  // decides, not the hour.
  EXPECT_EQ(GetTimeZoneBias(DosDate(2024, 3, 31)), -120) << "the daylight start day counts whole";
  EXPECT_EQ(GetTimeZoneBias(DosDate(2024, 10, 27)), -60) << "the standard start day counts whole";
  EXPECT_DOUBLE_EQ(TimeZoneBiasAsDate(DosDate(2024, 7, 15)), -120 / 1440.0);
  // Southern hemisphere: daylight saving over the turn of the year.
  Zone("AEST-10AEDT,M10.1.0,M4.1.0/3");
  EXPECT_EQ(GetTimeZoneBias(DosDate(2024, 1, 15)), -660);
  EXPECT_EQ(GetTimeZoneBias(DosDate(2024, 7, 15)), -600);
  // With no daylight rule the bias is 300 on any day, so the two cases that fall back to the
  // current time don't depend on when the test runs.
  Zone("EST5");
  EXPECT_EQ(GetTimeZoneBias(0), 300);
  EXPECT_EQ(GetTimeZoneBias(DosDate(2024, 2, 30)), 300) << "no valid date: now";
}

// Every noon of 2000..2030 in three zones against Python's zoneinfo.
TEST_F(ZoneTest, BiasAgreesWithZoneinfoEveryDay) {
  for (const char* zone : {"Europe/Prague", "America/New_York", "Australia/Sydney"}) {
    SCOPED_TRACE(zone);
    // The zone name is spliced between two raw strings. Python's offsets are positive to the east,
    // hence the minus: 7200 seconds become -120. Noon lies after the night's switch, which matches
    // the rule that a switch day counts whole.
    const std::string out = test::RunPython(std::string(R"(
import datetime, zoneinfo
z = zoneinfo.ZoneInfo(')") + zone + R"(')
d = datetime.date(2000, 1, 1)
out = []
while d.year <= 2030:
    off = datetime.datetime(d.year, d.month, d.day, 12, tzinfo=z).utcoffset()
    out.append(str(-int(off.total_seconds() // 60)))
    d += datetime.timedelta(days=1)
print(' '.join(out))
)");
    Zone(zone);
    std::istringstream in(out);
    int32_t expected = 0;
    int mismatches = 0, days = 0;
    for (int y = 2000; y <= 2030; ++y)
      for (int m = 1; m <= 12; ++m)
        for (int d = 1; d <= platform::DaysInMonth(y, m); ++d) {
          // The loops must visit the days in the order Python printed them. Running out of numbers
          // ends the test here instead of comparing against a stale value.
          ASSERT_TRUE(in >> expected);
          ++days;
          // Every mismatch is counted, but only the first four are printed.
          if (GetTimeZoneBias(DosDate(y, m, d)) != expected && ++mismatches < 5)
            ADD_FAILURE() << y << "-" << m << "-" << d << " expected " << expected;
        }
    EXPECT_EQ(mismatches, 0);
    // 31 years of 365 days plus 8 leap days make 11323, which shows that no day was skipped.
    EXPECT_EQ(days, 11323);
  }
}

// A Windows zone record with a rule: daylight from the last Sunday of March
// (02:00) to the last Sunday of October (03:00), and its southern mirror.
platform::TIME_ZONE_INFORMATION RuleZone(int32_t bias, platform::WORD dlMonth, platform::WORD stMonth) {
  platform::TIME_ZONE_INFORMATION tz;
  tz.Bias = bias;
  tz.StandardBias = 0;
  // This is added to Bias while daylight time is in force: -60 and -60 give -120.
  tz.DaylightBias = -60;
  tz.DaylightDate.wMonth = dlMonth;
  tz.DaylightDate.wDayOfWeek = 0;
  // Here 5 means the last such weekday of the month, not the fifth day.
  tz.DaylightDate.wDay = 5;
  tz.DaylightDate.wHour = 2;
  tz.StandardDate.wMonth = stMonth;
  tz.StandardDate.wDayOfWeek = 0;
  tz.StandardDate.wDay = 5;
  tz.StandardDate.wHour = 3;
  return tz;
}

TEST_F(ZoneTest, BiasFromAnInstalledZoneRecord) {
  // TearDown restores only TZ, so the installed record needs its own undo, which runs on every way
  // out of the test.
  struct ZoneGuard {
    ~ZoneGuard() { platform::UseHostTimeZone(); }
  } guard;
  platform::SetTimeZone(RuleZone(-60, 3, 10), platform::TIME_ZONE_ID_STANDARD);
  const struct {
    int y, m, d;
    int32_t bias;
  } north[] = {
      {2024, 7, 15, -120}, {2024, 12, 15, -60}, {2024, 3, 30, -60}, {2024, 3, 31, -120},
      {2024, 10, 26, -120}, {2024, 10, 27, -60}, {2025, 3, 30, -120}, {2025, 3, 29, -60},
  };
  for (const auto& c : north) {
    SCOPED_TRACE(std::to_string(c.y) + "-" + std::to_string(c.m) + "-" + std::to_string(c.d));
    // The time is 01:00, before either switch hour, yet 31 March already gives -120 and 27 October
    // already -60.
    EXPECT_EQ(GetTimeZoneBias(DosDate(c.y, c.m, c.d, 1)), c.bias);
  }
  EXPECT_EQ(GetTimeZoneBias(0), -60) << "the state reported for now: standard";
  // The text has the opposite sign to the bias: -60 becomes +0100.
  EXPECT_EQ(TimeZoneText(), "+0100");

  // The same rule turned round: daylight saving over the turn of the year.
  platform::SetTimeZone(RuleZone(-600, 10, 3), platform::TIME_ZONE_ID_DAYLIGHT);
  EXPECT_EQ(GetTimeZoneBias(DosDate(2024, 1, 15)), -660);
  EXPECT_EQ(GetTimeZoneBias(DosDate(2024, 7, 15)), -600);
  EXPECT_EQ(GetTimeZoneBias(DosDate(2024, 12, 31)), -660);
  EXPECT_EQ(GetTimeZoneBias(0), -660);
  EXPECT_EQ(TimeZoneText(), "+1100");

  // No rule: the state in force now picks the bias.
  platform::TIME_ZONE_INFORMATION plain;
  plain.Bias = 300;
  plain.DaylightBias = -60;
  platform::SetTimeZone(plain, platform::TIME_ZONE_ID_DAYLIGHT);
  // A January date still gets 300 - 60 = 240, because without switch dates only the reported state
  // counts.
  EXPECT_EQ(GetTimeZoneBias(DosDate(2024, 1, 15)), 240);
  platform::SetTimeZone(plain, platform::TIME_ZONE_ID_UNKNOWN);
  EXPECT_EQ(GetTimeZoneBias(DosDate(2024, 7, 15)), 300);
  EXPECT_EQ(TimeZoneText(), "-0500");
}

// RFC 822 texts of local times take the zone of their own date and time,
// switching at the rule's local switch time; "now" comes from the clock.
TEST_F(ZoneTest, RFC822DatesFromTheZoneRecordAndTheClock) {
  struct ZoneGuard {
    ~ZoneGuard() { platform::UseHostTimeZone(); }
  } guard;
  platform::SetTimeZone(RuleZone(-60, 3, 10), platform::TIME_ZONE_ID_DAYLIGHT);
  // Unlike GetTimeZoneBias, this conversion looks at the hour: 01:59 on the switch day still has
  // the winter offset, although the installed state is daylight.
  EXPECT_EQ(DateTimeToRFC822(false, platform::EncodeDate(2024, 3, 31) + platform::EncodeTime(1, 59, 0, 0)),
            "Sun, 31 Mar 2024 01:59:00 +0100");
  EXPECT_EQ(DateTimeToRFC822(false, platform::EncodeDate(2024, 3, 31) + platform::EncodeTime(3, 0, 0, 0)),
            "Sun, 31 Mar 2024 03:00:00 +0200");
  // 02:30 occurs twice on this night, as the clock goes back from 03:00 to 02:00. The first,
  // daylight reading is expected.
  EXPECT_EQ(DateTimeToRFC822(false, platform::EncodeDate(2024, 10, 27) + platform::EncodeTime(2, 30, 0, 0)),
            "Sun, 27 Oct 2024 02:30:00 +0200");
  EXPECT_EQ(DateTimeToRFC822(false, platform::EncodeDate(2024, 10, 27) + platform::EncodeTime(3, 30, 0, 0)),
            "Sun, 27 Oct 2024 03:30:00 +0100");

  test::FakeClock clock{test::SystemTime(2024, 7, 2, 22, 15, 30)};
  EXPECT_EQ(RFC822DateNow(false, true), "Tue, 02 Jul 2024 22:15:30 GMT");
  EXPECT_EQ(RFC822DateNow(true, true), "Tue, 02 Jul 2024 22:15:30 GMT") << "NoZone ignored with UTC";
  // Two hours ahead of 22:15 UTC passes midnight, so the weekday and day must move along with the
  // hour.
  EXPECT_EQ(RFC822DateNow(false, false), "Wed, 03 Jul 2024 00:15:30 +0200");
  EXPECT_EQ(RFC822DateNow(true, false), "Wed, 03 Jul 2024 00:15:30");
}

TEST_F(ZoneTest, ZoneTexts) {
  Zone("UTC");
  EXPECT_EQ(TimeZoneText(), "+0000");
  Zone("EST5");
  EXPECT_EQ(TimeZoneText(), "-0500");
  // Angle brackets let a zone name hold digits and signs. The offset after them sets the zone: 345
  // minutes east split into 05 and 45.
  Zone("<+0545>-5:45");
  EXPECT_EQ(TimeZoneText(), "+0545");
  Zone("<-0330>3:30");
  EXPECT_EQ(TimeZoneText(), "-0330");
}

TEST_F(ZoneTest, RFC822Dates) {
  TSystemTime t;
  t.wYear = 2024;
  t.wMonth = 3;
  t.wDay = 5;
  t.wDayOfWeek = 2;
  t.wHour = 7;
  t.wMinute = 8;
  t.wSecond = 9;
  // A zone text that is passed in is appended as it stands; an empty one is replaced by the offset
  // computed for the date. The flag drops both.
  EXPECT_EQ(FormatRFC822Date(t, false, "GMT"), "Tue, 05 Mar 2024 07:08:09 GMT");
  EXPECT_EQ(FormatRFC822Date(t, true, "GMT"), "Tue, 05 Mar 2024 07:08:09");
  EXPECT_EQ(FormatRFC822Date(t, true, ""), "Tue, 05 Mar 2024 07:08:09");
  Zone("Europe/Prague");
  EXPECT_EQ(FormatRFC822Date(t, false, ""), "Tue, 05 Mar 2024 07:08:09 +0100");
  // 2 July 2024 is a Tuesday as well, so wDayOfWeek stays right.
  t.wMonth = 7;
  t.wDay = 2;
  EXPECT_EQ(FormatRFC822Date(t, false, ""), "Tue, 02 Jul 2024 07:08:09 +0200") << "zone of that date";
  EXPECT_EQ(DateTimeToRFC822(false, platform::EncodeDate(2024, 12, 24) + platform::EncodeTime(18, 30, 0, 0)),
            "Tue, 24 Dec 2024 18:30:00 +0100");
  EXPECT_EQ(DateTimeToRFC822(true, platform::EncodeDate(2024, 6, 1)), "Sat, 01 Jun 2024 00:00:00");
  Zone("Australia/Sydney");
  EXPECT_EQ(DateTimeToRFC822(false, platform::EncodeDate(2025, 1, 1)), "Wed, 01 Jan 2025 00:00:00 +1100");

  // These calls use the running clock, so only the shape of the text can be checked.
  const std::regex utc(R"(^(Sun|Mon|Tue|Wed|Thu|Fri|Sat), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT$)");
  EXPECT_TRUE(std::regex_match(RFC822DateNow(true, true), utc)) << RFC822DateNow(true, true);
  EXPECT_TRUE(std::regex_match(RFC822DateNow(false, false), std::regex(R"(^\w{3}, \d\d \w{3} \d{4} \d\d:\d\d:\d\d [+-]\d{4}$)")));
  EXPECT_TRUE(std::regex_match(RFC822DateNow(true, false), std::regex(R"(^\w{3}, \d\d \w{3} \d{4} \d\d:\d\d:\d\d$)")));
}

TEST(DateUnit, CharsetNames) {
  // Normalizing lowers the case and drops hyphens, blanks and underscores; IsKnownCharset is then
  // given names in that form.
  EXPECT_EQ(NormalizeCharsetName("ISO-8859-1"), "iso88591");
  EXPECT_EQ(NormalizeCharsetName("Windows 1250"), "windows1250");
  EXPECT_EQ(NormalizeCharsetName("x_Unknown"), "xunknown");
  for (const char* known : {"usascii", "ibm852", "xunknown", "iso88592", "windows1252", "utf8", "ucs2", "cp1250",
                            "iso10646ucs2"})
    EXPECT_TRUE(IsKnownCharset(known)) << known;
  for (const char* unknown : {"koi8r", "cp850", "big5", "", "ascii"}) EXPECT_FALSE(IsKnownCharset(unknown)) << unknown;
}

TEST(DateUnit, LineValuesAndFolding) {
  EXPECT_EQ(GetLineValue("HTTP/1.1 302\r\nlocation: http://x/y\r\nA: b\r\n", "Location: "), "http://x/y");
  // The value counts only when a line break ends it, so the same header at the very end of the
  // text gives an empty result.
  EXPECT_EQ(GetLineValue("Location: x", "Location: "), "");
  EXPECT_EQ(GetLineValue("Other: x\n", "Location: "), "");

  const struct {
    const char* in;
    int width;
    const char* out;
  } folds[] = {
      {"short line", 20, "short line"},
      {"aaaa bbbb cccc dddd", 6, "aaaa bbbb\r\n\tcccc dddd"},
      {"aaaa bbbb cccc dddd eeee ffff gggg", 8, "aaaa bbbb\r\n\tcccc dddd\r\n\teeee ffff\r\n\tgggg"},
      {"Subject: averyveryverylongwordwithoutblanks", 10, "Subject: averyveryverylongwordwithoutblanks"},
      {"abc def", 0, "abc def"},
  };
  for (const auto& f : folds) {
    SCOPED_TRACE(f.in);
    std::string line = f.in;
    // The break replaces the first blank at or beyond the width, so lines may run longer than it.
    // At width 6 the blank at index 4 is passed over and the one at 9 becomes CR LF and a tab.
    // With no later blank, or width 0, the text stays whole.
    FoldLongLine(line, '\t', f.width);
    EXPECT_EQ(line, f.out);
  }
}

TEST(DateUnit, DotSegments) {
  const struct {
    const char *in, *out;
  } cases[] = {
      {"/a/b/../c", "/a/c"}, {"/a/../b", "/b"},       {"/a/b/c/../../d", "/a/d"},
      {"/a/b/c", "/a/b/c"}, {"/../a", "/a"},          {"/a/b/c/../d/e", "/a/b/d/e"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // Each ".." removes the segment before it; at the root there is none to remove, so "/../a"
    // gives "/a".
    EXPECT_EQ(ResolveDotSegments(c.in), c.out);
  }
}

TEST(DateUnit, Links) {
  EXPECT_EQ(ExtractLinkAt("see http://example.com/", "", 0, false), "http://example.com");
  EXPECT_EQ(ExtractLinkAt("see HTTP://Example.com/a b", "", 0, true), "HTTP://Example.com/a");
  // The end of the link is found before decoding: "<" stops it, while the blanks made from %20 and
  // + stay in.
  EXPECT_EQ(ExtractLinkAt("x http://h/a%20b+c<d", "http://", 0, true), "http://h/a b c");
  EXPECT_EQ(ExtractLinkAt("no link", "", 0, true), "");
  EXPECT_EQ(ExtractLinkAt("ends http://", "", 0, true), "");
  EXPECT_EQ(ExtractLinkAt("ab ftp://f/x", "ftp://", 4, true), "ftp://f/x");

  // Results are grouped by scheme, not by place in the text: http and https in text order, then
  // ftp, then mailto, each ended by CR LF.
  EXPECT_EQ(ExtractLinks("a https://s/1 b http://h/2\nc http://h/3 mailto:m@x ftp://f/4"),
            "https://s/1\r\nhttp://h/2\r\nhttp://h/3\r\nftp://f/4\r\nmailto:m@x\r\n");
  EXPECT_EQ(ExtractLinks("visit www.example.com/page today\n"), "http://www.example.com\r\n");
  EXPECT_EQ(ExtractLinks("visit www.example.c\n"), "");
  EXPECT_EQ(ExtractLinks("visit wwwexample\n"), "");
  // A www host that runs up to the end of the text, with no character after it, yields nothing.
  EXPECT_EQ(ExtractLinks("visit www.example.com"), "");
  EXPECT_EQ(ExtractLinks("nothing"), "");
}

TEST(DateUnit, URLParams) {
  const struct {
    const char *name, *query, *out;
  } cases[] = {
      {"b", "a=1&b=x+y%21&c=3", "x y!"},
      {"a", "a=1&b=2", "1"},
      {"a", "ba=1&a=2", "2"},
      {"a", "ba=1", ""},
      {"c", "a=1&b=2", ""},
      {"B", "b=1", ""},
      {"e", "e=", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " in " + c.query);
    // Names match whole and by case, so "a" is not found in "ba=1". Values are decoded: "x+y%21"
    // gives "x y!". A missing parameter and an empty one both return an empty string.
    EXPECT_EQ(GetURLParam(c.name, c.query), c.out);
  }
}

}  // namespace
}  // namespace qz
