// Recurrence patterns of Outlook's recurring appointments and tasks, and the
// dates they expand to. No store and no COM: a RecurrenceRule holds the
// pattern's fields as the object model's RecurrencePattern shows them, and the
// routines below answer which whole days (TDateTime serials, days since
// 1899-12-30) the series falls on.
//
// Model: a pattern selects periods and, inside each selected period, dates.
//   Daily      every Interval days from PatternStartDate.
//   Weekly     weeks begin on Sunday; every Interval-th week counted from the
//              week containing PatternStartDate, on the weekdays in DayOfWeekMask.
//   Monthly    every Interval-th month counted from PatternStartDate's month,
//              on DayOfMonth (29..31 fall on the last day of a shorter month).
//   MonthNth   every Interval-th month, the Instance-th date among the month's
//              dates whose weekday is in DayOfWeekMask (5 = the last of them);
//              with several weekdays they are counted together (62 and 2 =
//              "the second weekday").
//   Yearly     every Interval-th year on MonthOfYear/DayOfMonth (a day past the
//              month's end, such as Feb 29 in a common year, is its last day).
//   YearNth    as MonthNth, inside MonthOfYear of every Interval-th year.
// A series holds the selected dates on or after PatternStartDate (the start
// itself only when the pattern selects it), ends at PatternEndDate (ByDate,
// inclusive), after Occurrences dates (ByCount) or never (None), and in any
// case at 9999-12-31, the last date TDateTime can encode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qz::platform::outlook {

enum OlRecurrenceType {
  olRecursDaily = 0,
  olRecursWeekly = 1,
  olRecursMonthly = 2,
  olRecursMonthNth = 3,
  olRecursYearly = 5,
  olRecursYearNth = 6
};

enum OlDaysOfWeek {
  olSunday = 1,
  olMonday = 2,
  olTuesday = 4,
  olWednesday = 8,
  olThursday = 16,
  olFriday = 32,
  olSaturday = 64
};

enum class RecurrenceEnd { None, ByDate, ByCount };

struct RecurrenceRule {
  int RecurrenceType = olRecursWeekly;
  int Interval = 1;       // days / weeks / months / years by type
  int DayOfWeekMask = 0;  // weekly, MonthNth, YearNth (OlDaysOfWeek bits); unused by daily
  int DayOfMonth = 0;     // monthly, yearly (a day past the month's end means the month's last day)
  int MonthOfYear = 0;    // yearly, YearNth (1..12)
  int Instance = 0;       // MonthNth, YearNth: 1..4, 5 = the last
  int32_t PatternStartDate = 0;  // whole days as TDateTime (days since 1899-12-30)
  RecurrenceEnd End = RecurrenceEnd::None;
  int32_t PatternEndDate = 0;  // ByDate: last allowed date, inclusive
  int Occurrences = 0;         // ByCount: number of occurrences
};

// Empty when the rule can be expanded, else one line saying what is wrong with
// it (the first fault found): an unknown type or end kind, Interval < 1, a mask
// that is empty or has bits outside the week where the type needs one, Instance
// outside 1..5, MonthOfYear outside 1..12, DayOfMonth outside 1..31, a start
// date outside 0001-01-01..9999-12-31, ByCount with Occurrences < 1, ByDate
// with PatternEndDate before PatternStartDate. Fields the type does not use are
// not checked.
std::string CheckRecurrenceRule(const RecurrenceRule& r);

// The series' dates in ascending order, at most `limit` of them (a rule that
// never ends needs the limit). Empty for a rule CheckRecurrenceRule refuses.
// Each selected period costs one step, whatever the Interval.
std::vector<int32_t> ExpandRecurrence(const RecurrenceRule& r, size_t limit);

// The date of the series' last occurrence: for ByCount the Occurrences-th date
// (what Outlook then shows as PatternEndDate), for ByDate the last date on or
// before PatternEndDate. 0 for an end of None, a series with no dates, or a
// refused rule.
int32_t LastOccurrenceDate(const RecurrenceRule& r);

// The number of dates in an ended series (for ByCount that is Occurrences
// unless the series runs past 9999-12-31 first). 0 for an end of None or a
// refused rule.
int CountOccurrences(const RecurrenceRule& r);

// Whether `date` is one of the series' dates: the pattern selects it, it is not
// before PatternStartDate, and the end has not passed. False for a refused rule.
bool IsOccurrenceDate(const RecurrenceRule& r, int32_t date);

// The pattern Outlook derives from an appointment's start date when a
// recurrence is first asked for or its type is changed: Interval 1, no end,
// and per type: daily with no mask; weekly on the start's weekday; monthly on
// its day of month; MonthNth on its weekday and that weekday's instance in the
// month (5 when it is the month's last such weekday); yearly on its month and
// day; YearNth on its month, weekday and instance. An unknown type is kept as
// given with no other field set, so CheckRecurrenceRule refuses the result.
RecurrenceRule DefaultRuleFor(int recurrenceType, int32_t startDate);

}  // namespace qz::platform::outlook
