// The wire form of groupware items: value encodings against Python's
// urllib, Julian day numbers against Python's ordinals, the time-zone split
// and join over every zone and hour, reminder leads against integer
// arithmetic, the letter and phone tables, and the item data and sub-records
// of every kind pinned byte for byte.
#include "sync/ItemFormatUnit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/StringUnit.h"
#include "base/SystemUnit.h"
#include "support/TestUtil.h"

namespace qz {
namespace {

using platform::EncodeDate;
using platform::EncodeTime;

// The time is added to the date, which holds only from 1899-12-30 on, since an earlier date stores
// its time of day as a negative fraction. The dates passed here are 1970 or later.
TDateTime At(int y, int m, int d, int h = 0, int n = 0, int s = 0) {
  return EncodeDate(y, m, d) + EncodeTime(h, n, s, 0);
}

// A closing line end gives no extra empty element, so the size equals the number of lines Python
// printed and can be checked against the number of inputs.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// ---- value encodings ----------------------------------------------------------------------

TEST(ItemFormatValues, TextEncodingAgreesWithPython) {
  // Each text aims at one rule: the field marks "&" and "=", the blank against a literal "+", "~"
  // that Python leaves alone, "/" that stays as it is, and characters of two, three and four UTF-8
  // bytes.
  const std::u16string texts[] = {
      u"",
      u"Lunch",
      u"A&B=C",
      u"a b+c%d",
      u"~tilde~",
      u"Events\\Projects/x",
      u"-._/",
      u"Gr\u00FC\u00DFe",
      u"\u65E5\u672C\u8A9E",
      u"\U0001F600 smile",
      u"\t\r\nline",
      u"\u20AC \u00FF",
      u"\"quoted\" <a@b> 'x'",
      u"100%",
      u"x=1&y=2;z,w",
      u"\u00A0nbsp",
  };
  // Encoding: our form against quote(safe='/') with "~" escaped as well.
  std::string input;
  // The texts travel as hex, so the one with tab, CR and LF stays on a single line. The "x" gives
  // the empty text a visible line too; the script drops it with line[1:].
  for (const auto& t : texts) input += "x" + test::Hex(WideTextToUTF8(t)) + "\n";
  // Decoding: our own form, "+" for the blanks and lower-case escapes, each
  // through unquote_plus.
  std::vector<std::string> encodedForms;
  // Three forms come of each text, in the order own, plus, lower. The 16 texts give 48 forms, and
  // the script answers them in this order after the 16 encodings.
  for (const auto& t : texts) {
    const std::string e = EncodeTextValue(t);
    encodedForms.push_back(e);
    std::string plus = e;
    // A "%20" in the encoded text can only be a blank, because a literal "%" has become "%25". So
    // "a b+c%d" goes from "a%20b%2Bc%25d" to "a+b%2Bc%25d", and the real plus stays distinct from
    // the blank.
    for (size_t p; (p = plus.find("%20")) != std::string::npos;) plus.replace(p, 3, "+");
    encodedForms.push_back(plus);
    std::string lower = e;
    // Only the two digits after a "%" are lowered, so "%C3" becomes "%c3" while the letters of the
    // text keep their case. The index arithmetic counts on EncodeTextValue writing two digits
    // after each "%".
    for (size_t i = 0; i < lower.size(); ++i) {
      if (lower[i] != '%') continue;
      lower[i + 1] = static_cast<char>(std::tolower(lower[i + 1]));
      lower[i + 2] = static_cast<char>(std::tolower(lower[i + 2]));
    }
    encodedForms.push_back(lower);
  }
  // The script splits its input at this line and unpacks exactly two parts, so no encoded form may
  // itself end in "--".
  input += "--\n";
  for (const auto& e : encodedForms) input += "x" + e + "\n";
  // Decoded text comes back as hex for the same reason it went in as hex: a decoded line end would
  // break the count of output lines. The leading E or D shows in a failure which half a line
  // belongs to.
  const std::string out = test::RunPython(
      "import sys, urllib.parse\n"
      "enc, dec = sys.stdin.read().split('--\\n')\n"
      "for line in enc.splitlines():\n"
      "    print('E' + urllib.parse.quote(bytes.fromhex(line[1:]), safe='/').replace('~', '%7E'))\n"
      "for line in dec.splitlines():\n"
      "    print('D' + urllib.parse.unquote_plus(line[1:]).encode('utf-8').hex())\n",
      input);
  const auto lines = Lines(out);
  // This must stop the test on a mismatch, since the loops below index the lines without a further
  // check. If Python failed, its output is shown.
  ASSERT_EQ(std::size(texts) + encodedForms.size(), lines.size()) << out;
  // One counter runs through both loops, so they have to visit texts and forms in the order in
  // which the input was written.
  size_t n = 0;
  for (const auto& t : texts) {
    SCOPED_TRACE(WideTextToUTF8(t));
    EXPECT_EQ(lines[n++], "E" + EncodeTextValue(t));
    EXPECT_EQ(t, DecodeTextValue(EncodeTextValue(t)));
  }
  for (const auto& e : encodedForms) {
    SCOPED_TRACE(e);
    EXPECT_EQ(lines[n++], "D" + test::Hex(WideTextToUTF8(DecodeTextValue(e))));
  }
}

// Upper-case digits without leading zeros, and one "0" for zero. The last value has its top bit
// set and must come out as eight digits, not as a negative number.
TEST(ItemFormatValues, HexText) {
  EXPECT_EQ("0", HexText(0));
  EXPECT_EQ("1A", HexText(26));
  EXPECT_EQ("FF00", HexText(0xFF00));
  EXPECT_EQ("FFFFFFFF", HexText(0xFFFFFFFF));
}

// ---- dates ---------------------------------------------------------------------------------

TEST(ItemFormatDates, JulianDaysAgreeWithPythonOrdinals) {
  // Plain numbers rather than a date-time, because the same three values go both to Python and to
  // EncodeDate.
  struct Ymd {
    int y, m, d;
  };
  // Hand-picked edges: both sides of the 1582 calendar change, which Python's date ignores by
  // running the Gregorian rules backwards; the days around date-time 0; 1900, which has no 29
  // February, against 2000, which has one; and 4501-01-01, which Outlook uses for "no date".
  std::vector<Ymd> dates = {{1, 1, 1},      {1, 3, 1},     {1582, 10, 4}, {1582, 10, 15}, {1600, 2, 29},
                            {1899, 12, 29}, {1899, 12, 31}, {1900, 2, 28}, {1900, 3, 1},   {1970, 1, 1},
                            {2000, 1, 1},   {2000, 2, 29},  {2024, 12, 31}, {4501, 1, 1},  {9999, 12, 31}};
  // A step of 1009 days samples the whole range with about 3600 dates, and as it is no multiple of
  // 7 the weekday changes from one to the next.
  for (TDateTime v = EncodeDate(1, 1, 2); v < EncodeDate(9999, 12, 31); v += 1009) {
    int y, m, d;
    platform::DecodeDate(v, y, m, d);
    dates.push_back({y, m, d});
  }
  std::string input;
  for (const auto& x : dates)
    input += std::to_string(x.y) + " " + std::to_string(x.m) + " " + std::to_string(x.d) + "\n";
  // The constant turns Python's ordinal, which counts 0001-01-01 as 1, into a Julian day number:
  // 2000-01-01 is ordinal 730120, and 730120 + 1721425 = 2451545, the day used throughout these
  // tests.
  const auto lines = Lines(test::RunPython(
      "import sys, datetime\n"
      "for line in sys.stdin:\n"
      "    y, m, d = map(int, line.split())\n"
      "    print(datetime.date(y, m, d).toordinal() + 1721425)\n",
      input));
  ASSERT_EQ(dates.size(), lines.size());
  for (size_t i = 0; i < dates.size(); ++i) {
    const auto& x = dates[i];
    SCOPED_TRACE(testing::Message() << x.y << "-" << x.m << "-" << x.d);
    const TDateTime date = EncodeDate(x.y, x.m, x.d);
    if (date == 0) continue;  // 1899-12-30 is date-time 0, the "no date" of the wire
    const int32_t jdn = std::stoi(lines[i]);
    // The time of day never moves the day (before 1899-12-30 the time of
    // day is stored as a negative fraction).
    EXPECT_EQ(jdn, DateToDay(date + (date > 0 ? 0.75 : -0.75)));
    EXPECT_EQ(jdn, DateToDay(date));
    // 4501-01-01 is left out because the Outlook pair of functions reads it as "no date" and gives
    // 0, not its Julian day. The plain DateToDay above is still checked for it.
    if (!(x.y == 4501 && x.m == 1 && x.d == 1)) {
      EXPECT_EQ(jdn, OutlookDateToDay(date));
      EXPECT_EQ(date, DayToOutlookDate(jdn));
    }
  }
}

// Two values mean "no date" on the way out, OutlookNoDate and 0, and both become day 0. On the way
// back day 0 gives OutlookNoDate only, so a date of 0 does not survive the round trip as 0.
TEST(ItemFormatDates, OutlookNoDate) {
  ASSERT_EQ(OutlookNoDate, EncodeDate(4501, 1, 1));
  EXPECT_EQ(0, OutlookDateToDay(OutlookNoDate));
  EXPECT_EQ(0, OutlookDateToDay(OutlookNoDate + 0.5));
  EXPECT_EQ(0, OutlookDateToDay(0));
  EXPECT_EQ(OutlookNoDate, DayToOutlookDate(0));
  // Only the four no-date fields use the rule: the plain day keeps 4501.
  EXPECT_NE(0, DateToDay(OutlookNoDate));
  EXPECT_EQ(0, DateToDay(0));
  EXPECT_EQ(2451545, OutlookDateToDay(EncodeDate(2000, 1, 1)));
  // A value no day number can hold, and one that is not a number, must give 0 rather than reach a
  // cast to a 32-bit integer, which would be undefined.
  EXPECT_EQ(0, DateToDay(1e300));
  EXPECT_EQ(0, DateToDay(std::nan("")));
}

// Diff is a fraction of a day that SplitMoment subtracts and JoinMoment adds. With one hour, 09:30
// is minute 570 and goes out as 570 - 60 = 510; with two hours, 01:00 becomes 23:00 of the day
// before, day 2451544 and minute 1380.
TEST(ItemFormatDates, SplitAndJoinEdgeCases) {
  struct Case {
    const char* What;
    TDateTime Moment;
    double Diff;
    int32_t Day, Minutes;
  };
  const double hour = 1.0 / 24;
  // Two near-midnight cases differ on purpose. 23:59:45 is 1439.75 minutes and rounds to 1440
  // while the day stays 2451545. A moment 1e-10 of a day short of midnight is only floating-point
  // error, so it counts as minute 0 of the next day.
  const Case cases[] = {
      {"09:30", At(2000, 1, 1, 9, 30), 0, 2451545, 570},
      {"10:00", At(2000, 1, 1, 10), 0, 2451545, 600},
      {"local midnight", At(2000, 1, 2), 0, 2451546, 0},
      {"rounds up to 1440", At(2000, 1, 1, 23, 59, 45), 0, 2451545, 1440},
      {"midnight a hair short", At(2000, 1, 2) - 1e-10, 0, 2451546, 0},
      {"one hour east of the server", At(2000, 1, 1, 9, 30), hour, 2451545, 510},
      {"shift crosses back a day", At(2000, 1, 1, 1), 2 * hour, 2451544, 1380},
      {"shift crosses forward a day", At(2000, 1, 1, 23), -2 * hour, 2451546, 60},
      {"noon twelve hours east is server midnight", At(2000, 1, 1, 12), 0.5, 2451545, 0},
      {"not a number", std::nan(""), 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    // No case expects -7, so a SplitMoment that leaves an output unset, for instance on the value
    // that is not a number, fails the check.
    int32_t day = -7, minutes = -7;
    SplitMoment(c.Moment, c.Diff, day, minutes);
    EXPECT_EQ(c.Day, day);
    EXPECT_EQ(c.Minutes, minutes);
  }
  // A time at server midnight is moved back into Outlook's zone as well.
  EXPECT_EQ(At(2000, 1, 1, 12), JoinMoment(2451545, 0, 0.5));
  // 1440 is the next midnight; -1 is the bare date with no shift.
  EXPECT_EQ(At(2000, 1, 2), JoinMoment(2451545, 1440, 0));
  // Minute -1 marks a date without a time, so the quarter-day difference must not be applied:
  // shifting it would move an all-day date off its midnight. Day 0 with -1 stays 0, the empty
  // date.
  EXPECT_EQ(At(2000, 1, 1), JoinMoment(2451545, -1, 0.25));
  EXPECT_EQ(0, JoinMoment(0, -1, 0.25));
  EXPECT_EQ(30, DurationMinutes(At(2000, 1, 1, 9, 30), At(2000, 1, 1, 10)));
  // The end comes second and may lie before the start: from 10:00 back to 08:30 is -90. An end too
  // large for a count of minutes gives 0.
  EXPECT_EQ(-90, DurationMinutes(At(2000, 1, 1, 10), At(2000, 1, 1, 8, 30)));
  EXPECT_EQ(0, DurationMinutes(0, 1e300));
  EXPECT_EQ(At(2000, 1, 2), EndOfDuration(At(2000, 1, 1), 1440));
}

// Differences run from -720 to 840 minutes in half hours, the span of the world's time zones from
// twelve hours west to fourteen east. With three days and 24 hours that makes 3816 moments; the
// days cover a year's end, a year's start and a leap day.
TEST(ItemFormatDates, ShiftRoundTripsInEveryZoneAtEveryHour) {
  const TDateTime days[] = {EncodeDate(1999, 12, 31), EncodeDate(2000, 1, 1), EncodeDate(2024, 2, 29)};
  for (int halfHours = -24; halfHours <= 28; ++halfHours) {
    const int diffMinutes = halfHours * 30;
    const double diff = diffMinutes / 1440.0;
    for (TDateTime base : days) {
      const int32_t baseDay = DateToDay(base);
      for (int hour = 0; hour < 24; ++hour) {
        SCOPED_TRACE(testing::Message() << "diff " << diffMinutes << " min, day " << baseDay << ", " << hour << ":00");
        const TDateTime moment = base + hour / 24.0;
        int32_t day, minutes;
        // Hour 1 with a difference of 120 minutes gives the day before and minute 1380. Counted
        // from the local day's start that is -1 * 1440 + 1380 = -60, equal to 1 * 60 - 120.
        SplitMoment(moment, diff, day, minutes);
        ASSERT_GE(minutes, 0);
        ASSERT_LE(minutes, 1440);
        // Server minutes counted from the local day's start.
        EXPECT_EQ(hour * 60 - diffMinutes, static_cast<int64_t>(day - baseDay) * 1440 + minutes);
        const TDateTime back = JoinMoment(day, minutes, diff);
        // hour / 24.0 and the difference are not exact in binary, so the moment is compared within
        // 1e-6 of a day, under a tenth of a second. The check in whole minutes after it has to be
        // exact.
        EXPECT_NEAR(moment, back, 1e-6);
        EXPECT_EQ(0, DurationMinutes(moment, back));
      }
    }
  }
}

// ---- reminders -----------------------------------------------------------------------------

TEST(ItemFormatReminders, SplitAgreesWithIntegerArithmetic) {
  // Values on both sides of the hour and day limits, their negatives, the ends of the 32-bit range
  // and two leads beyond it.
  const int64_t leads[] = {0,     1,     13,    59,    60,    61,     90,     1439,  1440,     1441,
                           2880,  10079, 525600, -1,   -13,   -59,    -60,    -61,   -540,     -1439,
                           -1440, -1441, -2881, 4000000000LL, -4000000000LL, 2147483647LL, -2147483648LL};
  std::string input;
  for (int64_t l : leads) input += std::to_string(l) + "\n";
  // Python's // and % round towards minus infinity, so the script splits the absolute value and
  // puts the sign on each part afterwards. -1441 has to give "-1 0 -1", not a floor of -2 days
  // with a positive rest.
  const auto lines = Lines(test::RunPython(
      "import sys\n"
      "for line in sys.stdin:\n"
      "    l = int(line)\n"
      "    s = -1 if l < 0 else 1\n"
      "    a = abs(l)\n"
      "    print(s * (a // 1440), s * (a % 1440 // 60), s * (a % 60))\n",
      input));
  ASSERT_EQ(std::size(leads), lines.size());
  for (size_t i = 0; i < std::size(leads); ++i) {
    SCOPED_TRACE(leads[i]);
    int64_t d, h, m;
    SplitReminderLead(leads[i], d, h, m);
    EXPECT_EQ(lines[i], std::to_string(d) + " " + std::to_string(h) + " " + std::to_string(m));
    // The parts go back as 32-bit values, though the lead itself may need more. 4000000000 minutes
    // split into 2777777 days, 18 hours and 40 minutes, and ReminderLeadMinutes must add them up
    // in 64 bits to return the same lead.
    if (d >= INT32_MIN && d <= INT32_MAX) {
      EXPECT_EQ(leads[i], ReminderLeadMinutes(static_cast<int32_t>(d), static_cast<int32_t>(h),
                                              static_cast<int32_t>(m)));
    }
  }
  EXPECT_EQ("RmnDaysBefore=0&RmnHoursBefore=1&RmnMinutesBefore=30&RmnActionType=P&", BuildReminderRecord(90));
  EXPECT_EQ("RmnDaysBefore=2&RmnHoursBefore=0&RmnMinutesBefore=0&RmnActionType=P&", BuildReminderRecord(2880));
  EXPECT_EQ("RmnDaysBefore=0&RmnHoursBefore=0&RmnMinutesBefore=13&RmnActionType=P&", BuildReminderRecord(13));
  // A negative lead, a reminder after the moment it belongs to, keeps its sign in the record: -540
  // minutes are written as -9 hours.
  EXPECT_EQ("RmnDaysBefore=0&RmnHoursBefore=-9&RmnMinutesBefore=0&RmnActionType=P&", BuildReminderRecord(-540));
}

// The lead is due minus reminder in minutes. Most multiples of 1/1440 are inexact in binary, so
// the result must be rounded; cutting it off would turn some leads into the minute next to them.
// ASSERT ends the test at the first of the 6001 values that fails.
TEST(ItemFormatReminders, TaskLeadIsWholeMinutesAndMayBeNegative) {
  const TDateTime due = EncodeDate(2000, 1, 10);
  for (int64_t m = -3000; m <= 3000; ++m) {
    const TDateTime reminder = due - m / 1440.0;
    ASSERT_EQ(m, TaskReminderLead(due, reminder)) << m;
    ASSERT_NEAR(reminder, TaskReminderTime(due, m), 1e-9) << m;
  }
  // As Outlook holds the times: a date plus a time of day.
  EXPECT_EQ(13, TaskReminderLead(due, At(2000, 1, 9, 23, 47)));
  // From 08:00 on the 9th to midnight at the start of the 10th are 16 hours, 960 minutes. 09:00 on
  // the due day itself lies after that midnight and gives -540.
  EXPECT_EQ(960, TaskReminderLead(due, At(2000, 1, 9, 8)));
  EXPECT_EQ(-540, TaskReminderLead(due, At(2000, 1, 10, 9)));
  // The due date counts from its midnight, as the reader rebuilds it.
  EXPECT_EQ(-540, TaskReminderLead(due + 0.5, At(2000, 1, 10, 9)));
  // Without a due date there is no lead.
  EXPECT_EQ(0, TaskReminderLead(OutlookNoDate, At(2000, 1, 10, 9)));
  EXPECT_EQ(0, TaskReminderLead(0, At(2000, 1, 10, 9)));
  EXPECT_EQ(0, TaskReminderLead(due, std::nan("")));
}

// ---- letters --------------------------------------------------------------------------------

TEST(ItemFormatLetters, WriterCodes) {
  // One number is put through four unrelated writers; the columns share the row only to keep the
  // table short.
  struct Case {
    int32_t Value;
    const char* Share;
    const char* Busy;
    const char* Role;
    const char* Response;
  };
  // Values outside the known ones show each writer's fallback. Sharing gives "U" for 0 alone and
  // "P" for the rest, -1 included, so an unknown sensitivity goes out as private. The busy status
  // falls back to "S", role and response to an empty letter.
  const Case cases[] = {
      {0, "U", "F", "G", ""}, {1, "P", "T", "Q", "O"}, {2, "P", "S", "T", "T"}, {3, "P", "O", "S", "A"},
      {4, "P", "S", "", "D"}, {5, "P", "S", "", "N"},  {6, "P", "S", "", ""},   {-1, "P", "S", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Value);
    EXPECT_EQ(c.Share, ShareTypeLetter(c.Value));
    EXPECT_EQ(c.Busy, BusyStatusLetter(c.Value));
    EXPECT_EQ(c.Role, RoleLetter(c.Value));
    EXPECT_EQ(c.Response, ResponseStatusLetter(c.Value));
  }
  EXPECT_EQ("", RoleLetter(std::nullopt));
  EXPECT_EQ("", ResponseStatusLetter(std::nullopt));

  struct TaskCase {
    int32_t Status;
    bool Complete;
    const char* Letter;
  };
  // Complete outranks the status number: status 0 alone is "S", but with the flag set it is "D".
  const TaskCase tasks[] = {{0, false, "S"}, {1, false, "N"}, {2, false, "D"}, {3, false, "B"},
                            {4, false, "L"}, {5, false, ""},  {0, true, "D"},  {4, true, "D"}};
  for (const TaskCase& t : tasks) {
    SCOPED_TRACE(testing::Message() << t.Status << " " << t.Complete);
    EXPECT_EQ(t.Letter, TaskStatusLetter(t.Status, t.Complete));
    // IsTaskDone has to agree with the written letter in both directions, so a change to one of
    // the two functions must be made to the other. The std::string makes this a comparison of
    // text, not of pointers.
    EXPECT_EQ(std::string(t.Letter) == "D", IsTaskDone(t.Status, t.Complete));
  }
}

// The same letter means different things by field: "T" is busy status 1, recipient type 2 and
// response 2. Matching is exact, so "p" and "PP" count as unknown. Unknown letters give
// sensitivity 0, busy status 2 and -1 for the other three, but an empty response is 0. As the
// writer sends "P" for sensitivities 1, 2 and 3, all of them come back as 2.
TEST(ItemFormatLetters, ReaderCodes) {
  struct Case {
    const char* Letter;
    int32_t Sensitivity, Busy, Task, Role, Response;
  };
  const Case cases[] = {
      {"P", 2, 2, -1, -1, -1}, {"U", 0, 2, -1, -1, -1}, {"B", 0, 2, 3, -1, -1}, {"F", 0, 0, -1, -1, -1},
      {"T", 0, 1, -1, 2, 2},   {"O", 0, 3, -1, -1, 1},  {"S", 0, 2, 0, 3, -1},  {"D", 0, 2, 2, -1, 4},
      {"N", 0, 2, 1, -1, 5},   {"L", 0, 2, 4, -1, -1},  {"G", 0, 2, -1, 0, -1}, {"Q", 0, 2, -1, 1, -1},
      {"A", 0, 2, -1, -1, 3},  {"", 0, 2, -1, -1, 0},   {"p", 0, 2, -1, -1, -1}, {"PP", 0, 2, -1, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Letter);
    EXPECT_EQ(c.Sensitivity, SensitivityFromShareType(c.Letter));
    EXPECT_EQ(c.Busy, BusyStatusFromLetter(c.Letter));
    EXPECT_EQ(c.Task, TaskStatusFromLetter(c.Letter));
    EXPECT_EQ(c.Role, RecipientTypeFromRole(c.Letter));
    EXPECT_EQ(c.Response, ResponseStatusFromLetter(c.Letter));
  }
}

TEST(ItemFormatLetters, PhoneTable) {
  const std::map<char, std::string> expected = {
      {'A', "HomeTelephoneNumber"},        {'B', "Home2TelephoneNumber"},    {'C', "AssistantTelephoneNumber"},
      {'D', "BusinessTelephoneNumber"},    {'E', "Business2TelephoneNumber"}, {'F', "HomeFaxNumber"},
      {'G', "BusinessFaxNumber"},          {'H', "CallbackTelephoneNumber"}, {'I', "CompanyMainTelephoneNumber"},
      {'J', "CarTelephoneNumber"},         {'K', "ISDNNumber"},              {'L', "MobileTelephoneNumber"},
      {'M', "OtherTelephoneNumber"},       {'N', "OtherFaxNumber"},          {'O', "PagerNumber"},
      {'P', "PrimaryTelephoneNumber"},     {'Q', "RadioTelephoneNumber"},    {'R', "TelexNumber"},
      {'S', "TTYTDDTelephoneNumber"},
  };
  std::map<char, std::string> table;
  std::string order;
  for (const TPhoneType& p : PhoneTypes) {
    table[p.Letter] = p.Property;
    order += p.Letter;
    EXPECT_EQ(p.Property, std::string(PhonePropertyForLetter(std::string(1, p.Letter))));
  }
  EXPECT_EQ(expected, table);
  EXPECT_EQ("ABCDEFGHJIKLMNOPQRS", order);
  // Only the first character counts, so "Lx" reads as L. An unknown letter, a lower-case one and
  // an empty text all fall back to the property of B.
  EXPECT_STREQ("MobileTelephoneNumber", PhonePropertyForLetter("Lx"));
  EXPECT_STREQ("Home2TelephoneNumber", PhonePropertyForLetter("Z"));
  EXPECT_STREQ("Home2TelephoneNumber", PhonePropertyForLetter("l"));
  EXPECT_STREQ("Home2TelephoneNumber", PhonePropertyForLetter(""));
}

// ---- item data ------------------------------------------------------------------------------

TEST(ItemFormatData, Event) {
  // Fields left unset show the defaults: class E, busy status "S", sharing "U", priority 1, and no
  // EvnColor field at all. The times follow from the start: 9 * 60 + 30 = 570, plus 30 minutes is
  // 600.
  TEventItem e;
  e.Subject = u"Lunch";
  e.FolderPath = "Events";
  e.Start = At(2000, 1, 1, 9, 30);
  e.Duration = 30;
  EXPECT_EQ(
      "EvnTitle=Lunch&EvnClass=E&EvnFolder=Events&EvnNote=&EvnType=&EvnLocation=&EvnOrganizer=&EvnStatus=S&"
      "EvnShareType=U&EvnPriority=1&EvnStartDate=2451545&EvnEndDate=2451545&EvnStartTime=570&EvnEndTime=600&",
      BuildEventData(e, 0));

  e.Subject = u"A&B=C";
  // "&" and "=" separate the fields of the record, so within a value they must be escaped or the
  // reader would split the title. 19 is the length of the title field with its closing "&".
  EXPECT_EQ("EvnTitle=A%26B%3DC&", BuildEventData(e, 0).substr(0, 19));

  e.Subject = u"A&B=C \u00E9";
  e.ItemClass = "O";
  e.FolderPath = "Events\\Team";
  e.Body = u"line1\r\nline2";
  e.Categories = u"Work";
  e.Location = u"Room 1";
  e.Organizer = u"Ann";
  e.BusyStatus = 3;
  // A colour that is set is written in hex, 0x1A as "1A", between the status and the share type.
  e.Color = 0x1A;
  e.Sensitivity = 2;
  e.Importance = 2;
  e.Start = At(2000, 1, 1, 23);
  // 23:00 plus 60 minutes ends exactly at midnight, which is written as minute 0 of day 2451546,
  // not as minute 1440 of the start's day.
  e.Duration = 60;
  EXPECT_EQ(
      "EvnTitle=A%26B%3DC%20%C3%A9&EvnClass=O&EvnFolder=Events%5CTeam&EvnNote=line1%0D%0Aline2&EvnType=Work&"
      "EvnLocation=Room%201&EvnOrganizer=Ann&EvnStatus=O&EvnColor=1A&EvnShareType=P&EvnPriority=2&"
      "EvnStartDate=2451545&EvnEndDate=2451546&EvnStartTime=1380&EvnEndTime=0&",
      BuildEventData(e, 0));
}

TEST(ItemFormatData, EventTimes) {
  struct Case {
    const char* What;
    TDateTime Start;
    int32_t Duration;
    bool AllDay;
    double Diff;
    const char* Span;
  };
  // Start and end are shifted and rounded each on its own. 23:58:45 is 1438.75 and gives 1439; one
  // minute later, 1439.75 gives 1440 on the same day. With a shift of one hour, 00:30 falls to
  // minute 1410 of the day before while the end at 01:30 stays on its day as minute 30. An all-day
  // event sends -1 for both times and ignores the shift.
  const Case cases[] = {
      {"all day, not shifted", At(2000, 1, 1), 1440, true, 0.25,
       "EvnStartDate=2451545&EvnEndDate=2451546&EvnStartTime=-1&EvnEndTime=-1&"},
      {"end at midnight", At(2000, 1, 1, 23), 60, false, 0,
       "EvnStartDate=2451545&EvnEndDate=2451546&EvnStartTime=1380&EvnEndTime=0&"},
      {"end rounds to 1440", At(2000, 1, 1, 23, 58, 45), 1, false, 0,
       "EvnStartDate=2451545&EvnEndDate=2451545&EvnStartTime=1439&EvnEndTime=1440&"},
      {"shifted one hour", At(2000, 1, 1, 9, 30), 30, false, 1.0 / 24,
       "EvnStartDate=2451545&EvnEndDate=2451545&EvnStartTime=510&EvnEndTime=540&"},
      {"shifted into the previous day", At(2000, 1, 1, 0, 30), 60, false, 1.0 / 24,
       "EvnStartDate=2451544&EvnEndDate=2451545&EvnStartTime=1410&EvnEndTime=30&"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    TEventItem e;
    e.Start = c.Start;
    e.Duration = c.Duration;
    e.AllDayEvent = c.AllDay;
    const std::string data = BuildEventData(e, c.Diff);
    // The span fields come last in the record, so the text from EvnStartDate to the end is all of
    // them and nothing else.
    EXPECT_EQ(c.Span, data.substr(data.find("EvnStartDate=")));
  }
}

TEST(ItemFormatData, Task) {
  TTaskItem t;
  t.Subject = u"T";
  t.FolderPath = "Tasks";
  t.Status = 1;
  t.Importance = 2;
  t.PercentComplete = 50;
  t.Sensitivity = 1;
  // On the wire the due date takes EvnStartDate and the start date takes EvnEndDate. Here the due
  // date, nine days after 2451545, comes out as EvnStartDate=2451554 and the unset start as
  // EvnEndDate=0.
  t.DueDate = EncodeDate(2000, 1, 10);
  t.StartDate = 0;
  EXPECT_EQ(
      "EvnTitle=T&EvnClass=T&EvnFolder=Tasks&EvnNote=&EvnType=&EvnStatus=N&EvnPriority=2&EvnComplete=50&"
      "EvnShareType=P&EvnStartDate=2451554&EvnEndDate=0&",
      BuildTaskData(t));
  // A status outside the table gives an empty EvnStatus, while the field itself stays. The second
  // record also shows that OutlookNoDate becomes 0 and that the start's 15:00 is dropped.
  t.Status = 7;
  t.ItemClass = "O";
  t.DueDate = OutlookNoDate;
  t.StartDate = At(2000, 1, 9, 15);
  EXPECT_EQ(
      "EvnTitle=T&EvnClass=O&EvnFolder=Tasks&EvnNote=&EvnType=&EvnStatus=&EvnPriority=2&EvnComplete=50&"
      "EvnShareType=P&EvnStartDate=0&EvnEndDate=2451553&",
      BuildTaskData(t));
  // The status number is still 7, so the "D" can only come from the flag.
  t.Complete = true;
  EXPECT_NE(std::string::npos, BuildTaskData(t).find("&EvnStatus=D&"));
}

TEST(ItemFormatData, Journal) {
  TJournalItem j;
  j.Subject = u"Call";
  j.Categories = u"Sales";
  j.FolderPath = "Journal";
  j.Type = u"Phone call";
  // Type and companies share EvnLocation, joined by a "|" that is escaped as %7C.
  j.Companies = u"X";
  j.Start = At(2000, 1, 1, 0, 30);
  j.Duration = 15;
  EXPECT_EQ(
      "EvnTitle=Call&EvnType=Sales&EvnClass=J&EvnFolder=Journal&EvnNote=&EvnLocation=Phone%20call%7CX&"
      "EvnShareType=U&EvnPriority=1&EvnStartDate=2451544&EvnEndDate=2451544&EvnStartTime=1410&EvnEndTime=1425&",
      BuildJournalData(j, 1.0 / 24));
  std::string type, companies;
  // The split is made at the first "|" only; later ones and the blanks around them belong to the
  // companies. Without a "|" the whole text is the type.
  SplitJournalLocation("Phone call|X| Y ", type, companies);
  EXPECT_EQ("Phone call", type);
  EXPECT_EQ("X| Y ", companies);
  SplitJournalLocation("Meeting", type, companies);
  EXPECT_EQ("Meeting", type);
  EXPECT_EQ("", companies);
  SplitJournalLocation("|", type, companies);
  EXPECT_EQ("", type);
  EXPECT_EQ("", companies);
}

TEST(ItemFormatData, Note) {
  TNoteItem n;
  n.Categories = u"Ideas";
  n.FolderPath = "Notes";
  // The title skips the leading line end, takes one line and trims its blanks. The body as a whole
  // is not among the fields of this record.
  n.Body = u"\r\n  First line \u00E9 \r\nsecond line";
  // The colour is sent one higher than it is held, 4 as 5. That leaves 0 free for "no colour",
  // which the reader refuses below.
  n.Color = 4;
  n.Stamp = At(2000, 1, 1, 12);
  EXPECT_EQ(
      "EvnType=Ideas&EvnClass=N&EvnFolder=Notes&EvnTitle=First%20line%20%C3%A9&EvnShareType=U&EvnColor=5&"
      "EvnStartDate=2451545&EvnStartTime=0&",
      BuildNoteData(n, 0.5));
  n.Color.reset();
  n.Body = u"";
  EXPECT_EQ("EvnType=Ideas&EvnClass=N&EvnFolder=Notes&EvnTitle=&EvnShareType=U&EvnStartDate=2451545&EvnStartTime=720&",
            BuildNoteData(n, 0));
  EXPECT_EQ("one", NoteTitle("one"));
  EXPECT_EQ("a b", NoteTitle("  a b  \n c"));

  // The 9 shows that a refused field leaves the variable alone. The field is read as hex with
  // blanks trimmed, then lowered by one: "5" gives 4 and "a" gives 10 - 1 = 9.
  int32_t color = 9;
  EXPECT_FALSE(NoteColorFromField("0", color));
  EXPECT_FALSE(NoteColorFromField("", color));
  EXPECT_EQ(9, color);
  EXPECT_TRUE(NoteColorFromField(" 5 ", color));
  EXPECT_EQ(4, color);
  EXPECT_TRUE(NoteColorFromField("a", color));
  EXPECT_EQ(9, color);
}

TEST(ItemFormatData, ContactAndDistList) {
  // Nearly every field holds its own short text, so two fields swapped in the record would show
  // up. Gender is sent as its plain number.
  TContactItem c;
  c.Sensitivity = 0;
  c.FolderPath = "Contacts";
  c.Body = u"b";
  c.Categories = u"c";
  c.Anniversary = OutlookNoDate;
  c.AssistantName = u"as";
  c.Birthday = OutlookNoDate;
  c.CompanyName = u"co";
  c.Department = u"de";
  c.FileAs = u"Lee, Ann";
  c.FirstName = u"Ann";
  c.Gender = 1;
  c.InternetFreeBusyAddress = u"fb";
  c.JobTitle = u"jt";
  c.LastName = u"Lee";
  c.ManagerName = u"mn";
  c.MiddleName = u"mi";
  c.NickName = u"ni";
  c.OfficeLocation = u"of";
  c.Profession = u"pr";
  c.Spouse = u"sp";
  c.Suffix = u"su";
  c.Title = u"ti";
  EXPECT_EQ(
      "ItmShareType=U&ItmClass=C&ItmFolder=Contacts&ItmDescription=b&ItmCategory=c&ItmAnniversary=0&"
      "ItmAssistantName=as&ItmBDate=0&ItmCompany=co&ItmDepartment=de&ItmClassifyAs=Lee%2C%20Ann&ItmFirstName=Ann&"
      "ItmGender=1&ItmInternetFreeBusy=fb&ItmJobTitle=jt&ItmSurname=Lee&ItmManagerName=mn&ItmMiddleName=mi&"
      "ItmNickName=ni&ItmOfficeLocation=of&ItmProfession=pr&ItmSpouse=sp&ItmSuffix=su&ItmTitle=ti&",
      BuildContactData(c));
  // Noon is dropped and no time-zone difference is taken, so a birthday cannot slip to a
  // neighbouring day: 1970-05-17 is day 2440724 whatever its time.
  c.Birthday = At(1970, 5, 17, 12);
  c.Anniversary = EncodeDate(2000, 1, 1);
  const std::string data = BuildContactData(c);
  EXPECT_NE(std::string::npos, data.find("&ItmAnniversary=2451545&ItmAssistantName=as&ItmBDate=2440724&"));

  TDistListItem l;
  l.Sensitivity = 2;
  l.FolderPath = "Contacts";
  l.Body = u"";
  l.Categories = u"";
  // The one subject is written twice, as ItmTitle and as ItmClassifyAs. Reading back,
  // DistListSubject prefers its first argument and takes the second only when the first is empty.
  l.Subject = u"Team & co";
  EXPECT_EQ(
      "ItmShareType=P&ItmClass=L&ItmFolder=Contacts&ItmDescription=&ItmCategory=&ItmTitle=Team%20%26%20co&"
      "ItmClassifyAs=Team%20%26%20co&",
      BuildDistListData(l));
  EXPECT_EQ("As", DistListSubject("As", "Ti"));
  EXPECT_EQ("Ti", DistListSubject("", "Ti"));
}

// ---- sub-records ----------------------------------------------------------------------------

TEST(ItemFormatRecords, Locations) {
  // The braces fill web page, city, country, postal code, state and street, in that order.
  TContactLocation home{u"http://x.org/~a", u"Berlin", u"DE", u"10115", u"BE", u"Main St. 1"};
  TContactLocation other{u"", u"Paris", u"FR", u"75001", u"", u"Rue 2"};
  EXPECT_EQ(
      "LctType=H&LctWebPage=http%3A//x.org/%7Ea&LctEmail1=a%40x.org&LctEmail2=&LctEmail3=c%40x.org&LctCity=Berlin&"
      "LctCountry=DE&LctZIP=10115&LctState=BE&LctStreet=Main%20St.%201&LctSelected=1&",
      BuildLocationRecord('H', home, u"a@x.org", u"", u"c@x.org", 1));
  EXPECT_EQ(
      "LctType=B&LctWebPage=http%3A//x.org/%7Ea&LctEmail1=a%40x.org&LctEmail2=&LctEmail3=&LctCity=Berlin&"
      "LctCountry=DE&LctZIP=10115&LctState=BE&LctStreet=Main%20St.%201&LctSelected=0&",
      BuildLocationRecord('B', home, u"a@x.org", u"", u"", 1));
  // The other block: city right after the type, no web page even when set.
  other.WebPage = u"ignored";
  EXPECT_EQ(
      "LctType=O&LctCity=Paris&LctEmail1=&LctEmail2=&LctEmail3=&LctCountry=FR&LctZIP=75001&LctState=&"
      "LctStreet=Rue%202&LctSelected=1&",
      BuildLocationRecord('O', other, u"", u"", u"", 3));
  EXPECT_EQ("", BuildLocationRecord('X', home, u"", u"", u"", 0));
  // The last argument names the selected address by number: 1 for H, 2 for B, 3 for O. A record
  // gets LctSelected=1 only if its own type is the one named, which is why B with 1 above has 0.
  // An unknown type gives no record.
  EXPECT_NE(std::string::npos, BuildLocationRecord('B', home, u"", u"", u"", 2).find("&LctSelected=1&"));

  struct Case {
    const char* What;
    TContactLocation Business, Other;
    const char* Types;
  };
  // H is sent even when the other two are empty; B and O need at least one filled field. Most
  // cases fill a single one, so a field forgotten in that test would be noticed.
  const Case cases[] = {
      {"home only", {}, {}, "H"},
      {"business street", {u"", u"", u"", u"", u"", u"s"}, {}, "HB"},
      {"business city without street", {u"", u"c", u"", u"", u"", u""}, {}, "HB"},
      {"business web page only", {u"w", u"", u"", u"", u"", u""}, {}, "HB"},
      {"other postal code", {}, {u"", u"", u"", u"z", u"", u""}, "HO"},
      {"other country and business state", {u"", u"", u"", u"", u"st", u""}, {u"", u"", u"co", u"", u"", u""}, "HBO"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    EXPECT_EQ(c.Types, LocationTypesToSend(c.Business, c.Other));
  }
  EXPECT_FALSE(LocationHasData({}));
}

TEST(ItemFormatRecords, MembersPhonesAttendees) {
  EXPECT_EQ("LctType=O&LctEmail1=ann%40x.org&LctDescription=Ann%20Lee&",
            BuildMemberRecord(1, u"Ann Lee <ann@x.org>", u"Ann Lee"));
  // Position 1 is written with type O and the positions after it with L. A bare address is taken
  // as it stands, less its trailing dot.
  EXPECT_EQ("LctType=L&LctEmail1=bob%40x.org&LctDescription=&", BuildMemberRecord(2, u"bob@x.org.", u""));
  // The address is the part in the last pair of angle brackets, trimmed, so a "<" inside the
  // quoted name does not mislead it. An opening bracket without its closing one gives an empty
  // address.
  EXPECT_EQ("LctType=L&LctEmail1=c%40x.org&LctDescription=C&", BuildMemberRecord(3, u"\"C <x>\" < c@x.org >", u"C"));
  EXPECT_EQ("", BareAddress("Name <broken"));
  const std::string longAddress(300, 'a');
  EXPECT_EQ(std::string(255, 'a'), BareAddress(longAddress));

  EXPECT_EQ("PhnType=L&PhnNumber=%2B49%20%2830%29%20123&", BuildPhoneRecord('L', "+49 (30) 123"));
  // The bytes are escaped as they come, without being read as UTF-8, so even bytes that form no
  // valid UTF-8 pass through. An empty number gives no record at all.
  EXPECT_EQ("PhnType=A&PhnNumber=%80%A0&", BuildPhoneRecord('A', "\x80\xA0"));
  EXPECT_EQ("", BuildPhoneRecord('A', ""));

  EXPECT_EQ("CntEmail=ann%40x.org&CntContactName=Ann%20L%C3%A9e&CntRole=Q&CntStatus=A&",
            BuildAttendeeRecord(u"ann@x.org", u"Ann L\u00E9e", 1, 3));
  // A missing role or response keeps its field with an empty value, and an address without "@" is
  // passed on unchanged.
  EXPECT_EQ("CntEmail=b&CntContactName=&CntRole=&CntStatus=&",
            BuildAttendeeRecord(u"b", u"", std::nullopt, std::nullopt));
  // The owner's name is escaped byte by byte like the phone number, so the single byte FC becomes
  // %FC. It is cut to 255 characters, and an empty name gives no record.
  EXPECT_EQ("CntEmail=M%FCller&CntRole=G&", BuildOwnerRecord("M\xFCller"));
  EXPECT_EQ("CntEmail=" + std::string(255, 'o') + "&CntRole=G&", BuildOwnerRecord(std::string(300, 'o')));
  EXPECT_EQ("", BuildOwnerRecord(""));
}

TEST(ItemFormatRecords, RecurrenceExceptionAttachment) {
  // The seven repetition fields are written even when they are 0. End date and count are left out
  // while unset and follow at the end once they have a value, as the second record shows.
  TRecurrenceFields weekly;
  weekly.DayOfWeekNumber = 10;
  weekly.WeekRepetition = 2;
  EXPECT_EQ(
      "RcrDayRepetition=0&RcrDayOfWeekNumber=10&RcrWeekRepetition=2&RcrWeekOfMonthNumber=0&RcrMonthRepetition=0&"
      "RcrMonthOfYearNumber=0&RcrYearRepetition=0&",
      BuildRecurrenceRecord(weekly));
  TRecurrenceFields ending;
  ending.DayRepetition = 1;
  ending.EndDate = 2451554;
  ending.Count = 10;
  EXPECT_EQ(
      "RcrDayRepetition=1&RcrDayOfWeekNumber=0&RcrWeekRepetition=0&RcrWeekOfMonthNumber=0&RcrMonthRepetition=0&"
      "RcrMonthOfYearNumber=0&RcrYearRepetition=0&RcrEndDate=2451554&RcrCount=10&",
      BuildRecurrenceRecord(ending));

  EXPECT_EQ("ExpDate=2451545&ExpEvnID=&", BuildExceptionRecord(2451545, ""));
  // The plus in the ID must be escaped, because the reader takes a bare "+" for a blank.
  EXPECT_EQ("ExpDate=2451545&ExpEvnID=ev%2B1&", BuildExceptionRecord(2451545, "ev+1"));

  EXPECT_EQ("AttName=report%7E1a2b.pdf&AttDesc=Bericht%20f%C3%BCr&AttType=F&AttSize=10&AttTime=946684800&",
            BuildAttachmentRecord("report~1a2b.pdf", "Bericht f\xC3\xBCr", "F", 10, 946684800));
  EXPECT_EQ("AttName=&AttDesc=&AttType=&AttSize=0&AttTime=0&", BuildAttachmentRecord("", "", "", 0, 0));
  // This text is joined without any escaping: the backslash of the folder path stays as it is.
  EXPECT_EQ("C:Contacts\\Team:abc123", ItemReferenceText("C", "Contacts\\Team", "abc123"));
}

// ---- commands -------------------------------------------------------------------------------

TEST(ItemFormatCommands, Layouts) {
  struct Case {
    const char* What;
    TItemCommand Got, Want;
  };
  // The item kind picks the command: 9 and 13 go to the event commands, 10 to the contact ones.
  // Contact info drops the recurrence text "rc". The ";CLASS=" suffix is joined to the ID, which
  // stands in the fourth place when closing an item but in the third when deleting one.
  const Case cases[] = {
      {"event info", ItemInfoCommand(9, "gs", "d", "id", "rc"), {"addeventinfo", "gs", "d", "id", "rc"}},
      {"new task info", ItemInfoCommand(13, "gs", "d", "", ""), {"addeventinfo", "gs", "d", "", ""}},
      {"contact info", ItemInfoCommand(10, "gs", "d", "id", "rc"), {"addcontactinfo", "gs", "d", "id", ""}},
      {"event closing", ItemClosingCommand(9, "gs", "id", "E"), {"addeventinfo", "gs", "", "id;CLASS=E", ""}},
      {"list closing", ItemClosingCommand(10, "gs", "id", "C"), {"addcontactinfo", "gs", "", "id;CLASS=C", ""}},
      {"journal deletion", ItemDeleteCommand(11, "gs", "id", "J"), {"deleteevent", "gs", "id;CLASS=J", "", ""}},
      {"contact deletion", ItemDeleteCommand(10, "gs", "id", "C"), {"deletecontact", "gs", "id;CLASS=C", "", ""}},
      {"reminder", ItemCommand(CmdAddEventReminder, "gs", "id", "r"), {"addeventreminder", "gs", "id", "r", ""}},
      {"attachment", ItemCommand(CmdAddAttachment, "gs", "id", "a", "bytes"),
       {"addattachment", "gs", "id", "a", "bytes"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    EXPECT_EQ(c.Want, c.Got);
  }
}

}  // namespace
}  // namespace qz
