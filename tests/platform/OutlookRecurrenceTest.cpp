/*
 * Checks recurrence rules for calendar items: expanding them into dates, testing membership,
 * counting, finding the last date, validating, and deriving a default rule from a start date. The
 * broadest test writes a table of rules out as text, has a Python script compute each series with
 * dateutil's rrule, and compares the answers row by row. Smaller tests cover limits, huge
 * intervals, refused rules, unused fields and default rules. Count, last date and membership are
 * also held against the expansion, so the functions have to agree with each other. The tests share
 * constants and helpers but no mutable state.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/outlook/Recurrence.h"
#include "platform/rtl/SysUtils.h"
#include "support/TestUtil.h"

namespace qz::platform::outlook {
namespace {

struct Ymd {
  int Y = 0, M = 0, D = 0;
};

// Whole-day serial with day 0 at 1899-12-30, the same epoch the Python script subtracts, so
// results compare as plain integers. 2024-01-01 becomes 45292.
int32_t Serial(Ymd d) { return static_cast<int32_t>(EncodeDate(d.Y, d.M, d.D)); }

// The script receives the end kind as a bare number: 1 sets until, 2 sets count, and 0 leaves the
// series open. The enumerators must keep these values or the two sides would compute different
// series.
constexpr auto kNone = RecurrenceEnd::None;
constexpr auto kByDate = RecurrenceEnd::ByDate;
constexpr auto kByCount = RecurrenceEnd::ByCount;
// The script branches on the numeric types 0, 1, 2, 3, 5 and 6 and exits on anything else. There
// is no type 4, which is why the refusal and default-rule tests use it as an invalid one.
constexpr int kDaily = olRecursDaily, kWeekly = olRecursWeekly, kMonthly = olRecursMonthly;
constexpr int kMonthNth = olRecursMonthNth, kYearly = olRecursYearly, kYearNth = olRecursYearNth;

// One rule in a form that serves both sides: Rule() builds the library's structure, and the same
// members are streamed as integers to the script. A member added here has to reach both, or the
// comparison no longer covers the same rule.
struct OracleCase {
  const char* Name;
  // Mask holds one bit per weekday, with Sunday as 1 up to Saturday as 64. So 62 is Monday to
  // Friday (2+4+8+16+32), 65 the weekend (1+64) and 127 the whole week. Members a type does not
  // use are 0 in the table.
  int Type, Interval, Mask, DayOfMonth, MonthOfYear, Instance;
  Ymd Start;
  RecurrenceEnd End;
  Ymd EndDate;
  int Count;

  RecurrenceRule Rule() const {
    RecurrenceRule r;
    r.RecurrenceType = Type;
    // Interval counts whole periods from the one holding the start date, even when that period
    // yields nothing. The 15th every 2 months from 2024-01-20 skips January, as the 15th is past,
    // and begins on March 15, not February 15. Weeks begin on Sunday: weekdays every 2nd week from
    // Wednesday 2024-01-03 give January 3, 4 and 5, then January 15 to 19.
    r.Interval = Interval;
    r.DayOfWeekMask = Mask;
    // A day the month lacks falls back to the month's last day instead of skipping the month. The
    // script gets this by offering days 28 up to the wanted one and taking the latest that exists:
    // the 31st from 2024-01-31 gives January 31, February 29, March 31, April 30.
    r.DayOfMonth = DayOfMonth;
    r.MonthOfYear = MonthOfYear;
    // Instance picks from all masked days of the month taken together, not per weekday, and 5
    // means the last one. With Monday and Wednesday (mask 10) and Instance 4, January 2024 counts
    // the 1st, 3rd, 8th and 10th, so the 10th is chosen.
    r.Instance = Instance;
    // The start is a lower bound and need not be an occurrence itself: the Tuesday and Thursday
    // series in the table starts on a Saturday.
    r.PatternStartDate = Serial(Start);
    r.End = End;
    // Rows with another end kind leave EndDate at 0/0/0, which is no calendar date, so it is
    // encoded for ByDate alone. The end date is inclusive: the 1st of every 3rd month from
    // 2024-01-01 to 2026-01-01 has nine dates, the last on the end date itself.
    if (End == kByDate) r.PatternEndDate = Serial(EndDate);
    r.Occurrences = Count;
    return r;
  }
};

// Weekdays of the start dates used below: 2024-01-01 Mon, 2024-01-03 Wed,
// 2024-01-06 Sat, 2024-01-07 Sun, 2024-02-26 Mon, 2024-02-29 Thu, 2023-12-31 Sun.
const OracleCase kOracleCases[] = {
    // name                           type       ivl   mask dom moy in start           end       end date        count
    {"daily across Feb 29",           kDaily,    1,    0,   0,  0,  0, {2024, 2, 27},  kNone,    {},             0},
    {"daily every 3rd day to a date", kDaily,    3,    0,   0,  0,  0, {2023, 12, 30}, kByDate,  {2024, 3, 2},   0},
    {"daily 2nd day, 1900 common",    kDaily,    2,    0,   0,  0,  0, {1900, 2, 25},  kByCount, {},             6},
    {"daily runs into 9999",          kDaily,    400,  0,   0,  0,  0, {9997, 3, 1},   kNone,    {},             0},

    {"weekly Monday from a Monday",   kWeekly,   1,    2,   0,  0,  0, {2024, 1, 1},   kNone,    {},             0},
    {"weekly weekdays mid-week",      kWeekly,   2,    62,  0,  0,  0, {2024, 1, 3},   kNone,    {},             0},
    {"weekly weekend, 3rd week",      kWeekly,   3,    65,  0,  0,  0, {2024, 1, 7},   kByCount, {},             10},
    {"weekly Tue+Thu from a Sat",     kWeekly,   2,    20,  0,  0,  0, {2024, 1, 6},   kByDate,  {2024, 4, 30},  0},
    {"weekly all days over Feb 29",   kWeekly,   1,    127, 0,  0,  0, {2024, 2, 26},  kByCount, {},             9},
    {"weekly Sunday, start after it", kWeekly,   3,    1,   0,  0,  0, {2024, 1, 3},   kNone,    {},             0},
    {"weekly M+W+F from a Sunday",    kWeekly,   2,    42,  0,  0,  0, {2023, 12, 31}, kByCount, {},             7},
    {"weekly Fri+Sat runs into 9999", kWeekly,   1,    96,  0,  0,  0, {9999, 11, 1},  kNone,    {},             0},

    {"monthly 31st",                  kMonthly,  1,    0,   31, 0,  0, {2024, 1, 31},  kNone,    {},             0},
    {"monthly 30th, common February", kMonthly,  1,    0,   30, 0,  0, {2023, 1, 15},  kByDate,  {2024, 12, 31}, 0},
    {"monthly 29th from 1900",        kMonthly,  1,    0,   29, 0,  0, {1900, 1, 1},   kByCount, {},             14},
    {"monthly 15th, start after it",  kMonthly,  2,    0,   15, 0,  0, {2024, 1, 20},  kByCount, {},             5},
    {"monthly 1st, ends on one",      kMonthly,  3,    0,   1,  0,  0, {2024, 1, 1},   kByDate,  {2026, 1, 1},   0},
    {"monthly 31st from Feb",         kMonthly,  2,    0,   31, 0,  0, {2024, 2, 10},  kNone,    {},             0},
    {"monthly, ends before any date", kMonthly,  1,    0,   15, 0,  0, {2024, 1, 20},  kByDate,  {2024, 2, 10},  0},

    {"MonthNth 1st Tuesday",          kMonthNth, 1,    4,   0,  0,  1, {2024, 1, 1},   kNone,    {},             0},
    {"MonthNth last Fri, matches",    kMonthNth, 2,    32,  0,  0,  5, {2024, 1, 26},  kNone,    {},             0},
    {"MonthNth 2nd weekday",          kMonthNth, 1,    62,  0,  0,  2, {2024, 3, 1},   kNone,    {},             0},
    {"MonthNth last weekend day",     kMonthNth, 3,    65,  0,  0,  5, {2024, 1, 15},  kByCount, {},             8},
    {"MonthNth last weekday",         kMonthNth, 1,    62,  0,  0,  5, {2024, 5, 1},   kByDate,  {2025, 5, 30},  0},
    {"MonthNth 4th of Mon+Wed",       kMonthNth, 1,    10,  0,  0,  4, {2024, 1, 1},   kByCount, {},             12},
    {"MonthNth 1st Mon, start after", kMonthNth, 2,    2,   0,  0,  1, {2024, 3, 20},  kNone,    {},             0},
    {"MonthNth 3rd Saturday",         kMonthNth, 1,    64,  0,  0,  3, {2024, 2, 29},  kNone,    {},             0},
    {"MonthNth 4th of any day",       kMonthNth, 1,    127, 0,  0,  4, {2024, 1, 4},   kByCount, {},             3},
    {"MonthNth last Sun to a date",   kMonthNth, 1,    1,   0,  0,  5, {2024, 3, 31},  kByDate,  {2025, 3, 29},  0},

    {"yearly Feb 29",                 kYearly,   1,    0,   29, 2,  0, {2024, 2, 29},  kNone,    {},             0},
    {"yearly Feb 29 over 2100",       kYearly,   1,    0,   29, 2,  0, {2096, 3, 1},   kByCount, {},             6},
    {"yearly Feb 29 from odd year",   kYearly,   2,    0,   29, 2,  0, {2023, 6, 1},   kNone,    {},             0},
    {"yearly Dec 31 every 3rd",       kYearly,   3,    0,   31, 12, 0, {2024, 12, 31}, kByCount, {},             5},
    {"yearly April 31st",             kYearly,   1,    0,   31, 4,  0, {2024, 1, 1},   kByDate,  {2030, 4, 30},  0},
    {"yearly every 1000 years",       kYearly,   1000, 0,   1,  1,  0, {2000, 1, 1},   kNone,    {},             0},
    {"yearly Jul 4, start after",     kYearly,   2,    0,   4,  7,  0, {2024, 7, 5},   kByDate,  {2034, 7, 4},   0},

    {"YearNth 4th Thu of Nov",        kYearNth,  1,    16,  0,  11, 4, {2024, 1, 1},   kNone,    {},             0},
    {"YearNth last Monday of May",    kYearNth,  2,    2,   0,  5,  5, {2024, 5, 27},  kNone,    {},             0},
    {"YearNth 1st weekday of Sep",    kYearNth,  1,    62,  0,  9,  1, {2024, 9, 3},   kByCount, {},             6},
    {"YearNth 3rd weekend day Jan",   kYearNth,  3,    65,  0,  1,  3, {2024, 1, 10},  kByDate,  {2040, 1, 31},  0},
    {"YearNth last day of February",  kYearNth,  1,    127, 0,  2,  5, {2023, 1, 1},   kNone,    {},             0},
    {"YearNth 2nd Sun of Mar, after", kYearNth,  1,    1,   0,  3,  2, {2024, 3, 11},  kByCount, {},             4},
};

// Builds dateutil's rrule for each line on stdin and prints its dates as
// TDateTime serials, one line per case.
const char* const kRruleScript = R"PY(
import sys, datetime
from dateutil.rrule import rrule, DAILY, WEEKLY, MONTHLY, YEARLY, SU, MO, TU, WE, TH, FR, SA
DAYS = [SU, MO, TU, WE, TH, FR, SA]
EPOCH = datetime.date(1899, 12, 30).toordinal()

def day_or_last(d):
    # d when the month has it, else the month's last day: the latest of 28..d that exists.
    return dict(bymonthday=tuple(range(min(d, 28), d + 1)), bysetpos=-1)

for line in sys.stdin.read().splitlines():
    (typ, interval, mask, dom, moy, inst, sy, sm, sd, end, ey, em, ed, count) = map(int, line.split())
    kw = dict(dtstart=datetime.datetime(sy, sm, sd), interval=interval)
    days = tuple(DAYS[i] for i in range(7) if mask & (1 << i))
    pos = -1 if inst == 5 else inst
    if typ == 0:
        freq = DAILY
    elif typ == 1:
        freq = WEEKLY
        kw.update(wkst=SU, byweekday=days)
    elif typ == 2:
        freq = MONTHLY
        kw.update(day_or_last(dom))
    elif typ == 3:
        freq = MONTHLY
        kw.update(byweekday=days, bysetpos=pos)
    elif typ == 5:
        freq = YEARLY
        kw.update(bymonth=moy, **day_or_last(dom))
    elif typ == 6:
        freq = YEARLY
        kw.update(bymonth=moy, byweekday=days, bysetpos=pos)
    else:
        raise SystemExit("bad type %d" % typ)
    if end == 1:
        kw["until"] = datetime.datetime(ey, em, ed)
    elif end == 2:
        kw["count"] = count
    dates = []
    rule = iter(rrule(freq, **kw))
    while end or len(dates) < 50:
        try:
            dates.append(next(rule))
        except StopIteration:
            break
        except ValueError:  # a week that runs past 9999-12-31
            break
    print(" ".join(str(d.toordinal() - EPOCH) for d in dates))
)PY";

// Must equal the 50 written into the script's loop, which cuts open series there. With different
// limits, the open rows would differ in length although their dates agree.
constexpr size_t kOpenLimit = 50;

// Python runs once for the whole table, and its n-th output line answers the n-th row. After the
// date lists match, the other query functions are checked against that same list.
TEST(OutlookRecurrence, ExpansionMatchesDateutilRrule) {
  std::ostringstream input;
  for (const auto& c : kOracleCases) {
    // The script unpacks exactly 14 integers per line by position, so this order must match its
    // tuple. An unused end date goes out as 0 0 0, which the script reads but does not turn into a
    // date.
    input << c.Type << ' ' << c.Interval << ' ' << c.Mask << ' ' << c.DayOfMonth << ' ' << c.MonthOfYear << ' '
          << c.Instance << ' ' << c.Start.Y << ' ' << c.Start.M << ' ' << c.Start.D << ' '
          << static_cast<int>(c.End) << ' ' << c.EndDate.Y << ' ' << c.EndDate.M << ' ' << c.EndDate.D << ' '
          << c.Count << '\n';
  }
  const std::string output = qz::test::RunPython(kRruleScript, input.str());
  std::istringstream lines(output);
  std::string line;
  size_t index = 0;
  // A series without dates still prints an empty line, which getline accepts, so rows stay
  // aligned. The 15th of the month from 2024-01-20 to 2024-02-10 is such a row: January 15 is too
  // early and February 15 too late.
  for (; std::getline(lines, line) && index < std::size(kOracleCases); ++index) {
    const OracleCase& c = kOracleCases[index];
    SCOPED_TRACE(c.Name);
    std::vector<int32_t> expected;
    std::istringstream fields(line);
    for (int32_t d; fields >> d;) expected.push_back(d);

    const RecurrenceRule r = c.Rule();
    // An empty string means the rule was accepted; otherwise the text says what was refused.
    ASSERT_EQ(CheckRecurrenceRule(r), "");
    const bool open = c.End == kNone;
    // Closed series get a limit far above their length, so that their own end stops the expansion
    // and not the limit.
    EXPECT_EQ(ExpandRecurrence(r, open ? kOpenLimit : 1000000), expected);

    // A series without an end reports 0 for both count and last date, even when the calendar runs
    // out at 9999-12-31. A closed series with no dates reports 0 as well, so 0 alone does not tell
    // the two apart.
    if (open) {
      EXPECT_EQ(CountOccurrences(r), 0);
      EXPECT_EQ(LastOccurrenceDate(r), 0);
    } else {
      EXPECT_EQ(CountOccurrences(r), static_cast<int>(expected.size()));
      EXPECT_EQ(LastOccurrenceDate(r), expected.empty() ? 0 : expected.back());
    }

    // Membership agrees day by day around and between the expected dates; past
    // the end of a closed series nothing more belongs to it.
    const std::set<int32_t> members(expected.begin(), expected.end());
    for (int32_t d : expected) EXPECT_TRUE(IsOccurrenceDate(r, d)) << d;
    // Starting 10 days before the pattern start shows that dates fitting the pattern but lying too
    // early are not members.
    const int32_t first = r.PatternStartDate - 10;
    int32_t last = expected.empty() ? r.PatternStartDate : expected.back();
    // Closed series are probed for 400 days past their last date, enough for a yearly pattern to
    // come round again. Open ones stop at the last expected date, because later days may be true
    // occurrences that the 50-date cut left out.
    if (!open) last += 400;
    // Caps the scan at 40000 days, roughly 109 years. The rule for every 1000 years spans 2000 to
    // 9000 and would otherwise test over 2.5 million days one at a time.
    last = std::min(last, first + 40000);
    for (int32_t d = first; d <= last; ++d) {
      if (members.count(d) == 0) {
        ASSERT_FALSE(IsOccurrenceDate(r, d)) << d;
      }
    }
  }
  // Catches a script that failed or stopped early: with fewer lines the loop just ends, and the
  // missing rows would go unnoticed. The output is printed to show how far it got.
  EXPECT_EQ(index, std::size(kOracleCases)) << output;
}

TEST(OutlookRecurrence, ExpandStopsAtTheLimit) {
  RecurrenceRule r;
  r.RecurrenceType = olRecursWeekly;
  r.DayOfWeekMask = olMonday | olThursday;
  r.PatternStartDate = Serial({2024, 1, 1});
  r.End = kByCount;
  r.Occurrences = 10;
  // The limit of 100 exceeds the 10 occurrences, so this is the full series to compare prefixes
  // with: January 1, 4, 8, 11 and so on to February 1.
  const std::vector<int32_t> all = ExpandRecurrence(r, 100);
  ASSERT_EQ(all.size(), 10u);
  EXPECT_EQ(ExpandRecurrence(r, 3), std::vector<int32_t>(all.begin(), all.begin() + 3));
  // A limit of 0 gives an empty result; it does not stand for unlimited.
  EXPECT_TRUE(ExpandRecurrence(r, 0).empty());
  // The limit cuts the expansion, not the series.
  EXPECT_EQ(CountOccurrences(r), 10);
  EXPECT_EQ(LastOccurrenceDate(r), all.back());
}

TEST(OutlookRecurrence, HugeIntervalsStepByPeriod) {
  // One step per selected period: an interval far beyond the calendar leaves
  // the start's period only, and a long count ends at 9999-12-31.
  const int32_t start = Serial({2024, 2, 29});
  const int32_t maxDate = Serial({9999, 12, 31});
  // The start, Thursday 2024-02-29, fits each of these rules: it is the 29th, in February, and the
  // month's last Thursday. That is why the same single date is expected for all six types.
  const struct {
    int Type, Mask, DayOfMonth, MonthOfYear, Instance;
  } types[] = {{olRecursDaily, 0, 0, 0, 0},        {olRecursWeekly, olThursday, 0, 0, 0},
               {olRecursMonthly, 0, 29, 0, 0},     {olRecursMonthNth, olThursday, 0, 0, 5},
               {olRecursYearly, 0, 29, 2, 0},      {olRecursYearNth, olThursday, 0, 2, 5}};
  for (const auto& t : types) {
    SCOPED_TRACE(t.Type);
    RecurrenceRule r;
    r.RecurrenceType = t.Type;
    r.DayOfWeekMask = t.Mask;
    r.DayOfMonth = t.DayOfMonth;
    r.MonthOfYear = t.MonthOfYear;
    r.Instance = t.Instance;
    r.PatternStartDate = start;
    // Adding this interval to the start serial would already overflow int32_t, so the step has to
    // be computed wider or bounded first. The series is open, yet it holds one date because the
    // next period lies past 9999.
    r.Interval = INT_MAX;
    EXPECT_EQ(ExpandRecurrence(r, kOpenLimit), std::vector<int32_t>{start});
    EXPECT_TRUE(IsOccurrenceDate(r, start));

    r.Interval = 1;
    r.End = kByCount;
    // The count can't be reached, so the calendar's end closes the series and LastOccurrenceDate
    // returns a real date instead of 0.
    r.Occurrences = INT_MAX;
    const int32_t last = LastOccurrenceDate(r);
    EXPECT_LE(last, maxDate);
    // Even the sparsest rules here have an occurrence in year 9999. The yearly 29th of February
    // falls back to February 28, 306 days before December 31, which is inside the 366-day margin.
    EXPECT_GT(last, maxDate - 366);
    EXPECT_FALSE(IsOccurrenceDate(r, maxDate + 1));
  }
}

TEST(OutlookRecurrence, CheckRefusesBadRules) {
  const int32_t start = Serial({2024, 3, 1});  // a Friday
  // Relies on the structure's defaults for the rest: a weekly type, a valid interval and no end.
  // Designated initializers must follow declaration order, so reordering the members of
  // RecurrenceRule breaks these tables at compile time. Accepting this rule first shows that the
  // refusals below come from the changed values.
  const RecurrenceRule good{.DayOfWeekMask = olFriday, .PatternStartDate = start};
  ASSERT_EQ(CheckRecurrenceRule(good), "");

  // Each row spoils one value. The two start dates lie one day outside the supported range:
  // -693594 is the day before 0001-01-01 and 2958466 the day after 9999-12-31.
  const struct {
    const char* Name;
    const char* Field;  // named in the refusal
    RecurrenceRule Rule;
  } cases[] = {
      {"type 4", "RecurrenceType", {.RecurrenceType = 4, .PatternStartDate = start}},
      {"type -1", "RecurrenceType", {.RecurrenceType = -1, .PatternStartDate = start}},
      {"interval 0", "Interval", {.Interval = 0, .DayOfWeekMask = olFriday, .PatternStartDate = start}},
      {"interval -2", "Interval", {.Interval = -2, .DayOfWeekMask = olFriday, .PatternStartDate = start}},
      {"weekly empty mask", "DayOfWeekMask", {.DayOfWeekMask = 0, .PatternStartDate = start}},
      {"weekly mask past Saturday", "DayOfWeekMask", {.DayOfWeekMask = olMonday | 128, .PatternStartDate = start}},
      {"MonthNth empty mask", "DayOfWeekMask",
       {.RecurrenceType = kMonthNth, .DayOfWeekMask = 0, .Instance = 1, .PatternStartDate = start}},
      {"MonthNth instance 0", "Instance",
       {.RecurrenceType = kMonthNth, .DayOfWeekMask = olFriday, .Instance = 0, .PatternStartDate = start}},
      {"MonthNth instance 6", "Instance",
       {.RecurrenceType = kMonthNth, .DayOfWeekMask = olFriday, .Instance = 6, .PatternStartDate = start}},
      {"YearNth month 13", "MonthOfYear",
       {.RecurrenceType = kYearNth, .DayOfWeekMask = olFriday, .MonthOfYear = 13, .Instance = 2,
        .PatternStartDate = start}},
      {"YearNth empty mask", "DayOfWeekMask",
       {.RecurrenceType = kYearNth, .DayOfWeekMask = 0, .MonthOfYear = 3, .Instance = 2, .PatternStartDate = start}},
      {"yearly month 0", "MonthOfYear",
       {.RecurrenceType = kYearly, .DayOfMonth = 1, .MonthOfYear = 0, .PatternStartDate = start}},
      {"yearly day 32", "DayOfMonth",
       {.RecurrenceType = kYearly, .DayOfMonth = 32, .MonthOfYear = 1, .PatternStartDate = start}},
      {"monthly day 0", "DayOfMonth", {.RecurrenceType = kMonthly, .DayOfMonth = 0, .PatternStartDate = start}},
      {"monthly day 32", "DayOfMonth", {.RecurrenceType = kMonthly, .DayOfMonth = 32, .PatternStartDate = start}},
      {"start before year 1", "PatternStartDate", {.DayOfWeekMask = olFriday, .PatternStartDate = -693594}},
      {"start after 9999", "PatternStartDate", {.DayOfWeekMask = olFriday, .PatternStartDate = 2958466}},
      {"count 0", "Occurrences",
       {.DayOfWeekMask = olFriday, .PatternStartDate = start, .End = kByCount, .Occurrences = 0}},
      {"count -1", "Occurrences",
       {.DayOfWeekMask = olFriday, .PatternStartDate = start, .End = kByCount, .Occurrences = -1}},
      {"end before start", "PatternEndDate",
       {.DayOfWeekMask = olFriday, .PatternStartDate = start, .End = kByDate, .PatternEndDate = start - 1}},
      {"unknown end kind", "end",
       {.DayOfWeekMask = olFriday, .PatternStartDate = start, .End = static_cast<RecurrenceEnd>(7)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string why = CheckRecurrenceRule(c.Rule);
    // Looks for the field name anywhere in the message, case-sensitively, so the wording may
    // change as long as the name stays.
    EXPECT_NE(why.find(c.Field), std::string::npos) << why;
    // The query functions have to cope with a refused rule themselves: they return an empty
    // result, 0 or false, even when asked about the rule's own start date.
    EXPECT_TRUE(ExpandRecurrence(c.Rule, kOpenLimit).empty());
    EXPECT_EQ(CountOccurrences(c.Rule), 0);
    EXPECT_EQ(LastOccurrenceDate(c.Rule), 0);
    EXPECT_FALSE(IsOccurrenceDate(c.Rule, c.Rule.PatternStartDate));
  }
}

// Values that would be refused in a field the type uses must pass in one it ignores, and must not
// disturb the dates either. The start fits each rule, being a Friday and the 1st of a month, so it
// has to come out first.
TEST(OutlookRecurrence, CheckIgnoresFieldsTheTypeDoesNotUse) {
  const int32_t start = Serial({2024, 3, 1});  // a Friday
  const struct {
    const char* Name;
    RecurrenceRule Rule;
  } cases[] = {
      {"daily with junk everywhere",
       {.RecurrenceType = kDaily, .DayOfWeekMask = 999, .DayOfMonth = 77, .MonthOfYear = -3, .Instance = 9,
        .PatternStartDate = start}},
      {"weekly ignores day and month",
       {.DayOfWeekMask = olFriday, .DayOfMonth = -1, .MonthOfYear = 40, .PatternStartDate = start}},
      {"monthly ignores mask and month",
       {.RecurrenceType = kMonthly, .DayOfWeekMask = -1, .DayOfMonth = 1, .MonthOfYear = 0, .PatternStartDate = start}},
      {"None ignores count and end date",
       {.DayOfWeekMask = olFriday, .PatternStartDate = start, .PatternEndDate = -1, .Occurrences = -5}},
      {"ByDate may end on its start",
       {.DayOfWeekMask = olFriday, .PatternStartDate = start, .End = kByDate, .PatternEndDate = start}},
      {"ByCount ignores the end date",
       {.DayOfWeekMask = olFriday, .PatternStartDate = start, .End = kByCount, .PatternEndDate = -1, .Occurrences = 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(CheckRecurrenceRule(c.Rule), "");
    const std::vector<int32_t> dates = ExpandRecurrence(c.Rule, 3);
    // Some rows yield a single date, such as the one ending on its start, so the size is not
    // fixed. Stopping on an empty result protects the dates[0] below.
    ASSERT_FALSE(dates.empty());
    EXPECT_EQ(dates[0], start);
  }
}

// Membership under ByCount needs more than matching the pattern, because the date must also fall
// within the count. The first Mondays from January 2024 are January 1, February 5 and March 4, so
// a count of 3 ends there.
TEST(OutlookRecurrence, ByCountMembershipEndsAtTheLastOccurrence) {
  RecurrenceRule r;
  r.RecurrenceType = olRecursMonthNth;
  r.DayOfWeekMask = olMonday;
  r.Instance = 1;
  r.PatternStartDate = Serial({2024, 1, 1});
  r.End = kByCount;
  r.Occurrences = 3;
  EXPECT_EQ(LastOccurrenceDate(r), Serial({2024, 3, 4}));
  EXPECT_TRUE(IsOccurrenceDate(r, Serial({2024, 3, 4})));
  EXPECT_FALSE(IsOccurrenceDate(r, Serial({2024, 4, 1})));  // the pattern's, but the 4th
  // Occurrences stays at 3 but no longer applies once the end kind is None, so April 1 becomes a
  // member.
  r.End = kNone;
  EXPECT_TRUE(IsOccurrenceDate(r, Serial({2024, 4, 1})));
  EXPECT_TRUE(IsOccurrenceDate(r, Serial({9999, 12, 6})));
  EXPECT_FALSE(IsOccurrenceDate(r, Serial({2023, 12, 4})));  // before the start
}

// Fields the type does not use are expected to be 0. Instance is the weekday's position in its
// month, or 5 when no such weekday follows in that month. Monday 2024-01-22 gives 4 because
// January 29 follows, while Wednesday 2023-02-22 is also the 4th but gives 5, as a week later is
// March 1.
TEST(OutlookRecurrence, DefaultRuleFollowsTheStartDate) {
  const struct {
    const char* Name;
    int Type;
    Ymd Start;
    int Mask, DayOfMonth, MonthOfYear, Instance;
  } cases[] = {
      {"daily", olRecursDaily, {2024, 5, 5}, 0, 0, 0, 0},
      {"weekly on a Thursday", olRecursWeekly, {2024, 2, 29}, olThursday, 0, 0, 0},
      {"weekly on a Sunday", olRecursWeekly, {2023, 12, 31}, olSunday, 0, 0, 0},
      {"monthly on the 31st", olRecursMonthly, {2024, 1, 31}, 0, 31, 0, 0},
      {"MonthNth 5th Thursday is the last", olRecursMonthNth, {2024, 2, 29}, olThursday, 0, 0, 5},
      {"MonthNth 4th Monday with a 5th after", olRecursMonthNth, {2024, 1, 22}, olMonday, 0, 0, 4},
      {"MonthNth 4th Wednesday is the last", olRecursMonthNth, {2023, 2, 22}, olWednesday, 0, 0, 5},
      {"MonthNth 1st Friday", olRecursMonthNth, {2024, 3, 1}, olFriday, 0, 0, 1},
      {"MonthNth 2nd Thursday", olRecursMonthNth, {2024, 3, 14}, olThursday, 0, 0, 2},
      {"yearly Feb 29", olRecursYearly, {2024, 2, 29}, 0, 29, 2, 0},
      {"YearNth last Thursday of November", olRecursYearNth, {2024, 11, 28}, olThursday, 0, 11, 5},
      {"YearNth 3rd Saturday of January", olRecursYearNth, {2024, 1, 20}, olSaturday, 0, 1, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const RecurrenceRule r = DefaultRuleFor(c.Type, Serial(c.Start));
    EXPECT_EQ(r.RecurrenceType, c.Type);
    EXPECT_EQ(r.Interval, 1);
    EXPECT_EQ(r.PatternStartDate, Serial(c.Start));
    EXPECT_EQ(r.End, kNone);
    EXPECT_EQ(r.DayOfWeekMask, c.Mask);
    EXPECT_EQ(r.DayOfMonth, c.DayOfMonth);
    EXPECT_EQ(r.MonthOfYear, c.MonthOfYear);
    EXPECT_EQ(r.Instance, c.Instance);
    EXPECT_EQ(CheckRecurrenceRule(r), "");
  }
  // An unknown type is not corrected into a valid one: the rule made for type 4 is still refused
  // by the check.
  EXPECT_NE(CheckRecurrenceRule(DefaultRuleFor(4, Serial({2024, 1, 1}))), "");
}

TEST(OutlookRecurrence, DefaultRuleStartsOnItsStartDate) {
  // Whatever the type, the derived pattern selects the day it came from.
  const int types[] = {olRecursDaily,    olRecursWeekly, olRecursMonthly,
                       olRecursMonthNth, olRecursYearly, olRecursYearNth};
  // One common and one leap year, 731 start dates for each of six types, cover February 29, all
  // month ends, and weekdays that occur four or five times in a month.
  for (int32_t d = Serial({2023, 1, 1}); d <= Serial({2024, 12, 31}); ++d) {
    for (int type : types) {
      const RecurrenceRule r = DefaultRuleFor(type, d);
      const std::vector<int32_t> first = ExpandRecurrence(r, 1);
      // ASSERT ends the test at the first mismatch, so one wrong derivation does not repeat across
      // thousands of combinations.
      ASSERT_EQ(first, std::vector<int32_t>{d}) << "type " << type << " start " << d;
    }
  }
}

}  // namespace
}  // namespace qz::platform::outlook
