#include "platform/outlook/Recurrence.h"

#include <algorithm>

#include "platform/rtl/SysUtils.h"

namespace qz::platform::outlook {
namespace {

// Day number (0 = 0001-01-01, as DaysFromCivil counts) of TDateTime 0, 1899-12-30.
constexpr int64_t kSerialOffset = 693593;
constexpr int64_t kMinDate = -kSerialOffset;  // 0001-01-01
constexpr int64_t kMaxDate = 2958465;         // 9999-12-31
constexpr int kMaxYear = 9999;
constexpr int kWeekMask = 0x7F;
constexpr int kLastInstance = 5;

struct Civil {
  int Year = 0;
  int Month = 0;
  int Day = 0;
};

Civil ToCivil(int64_t date) {
  Civil c;
  CivilFromDays(date + kSerialOffset, c.Year, c.Month, c.Day);
  return c;
}

int64_t FromCivil(int year, int month, int day) { return DaysFromCivil(year, month, day) - kSerialOffset; }

// 0 = Sunday .. 6 = Saturday, the bit of the day in an OlDaysOfWeek mask.
int WeekdayOf(int64_t date) { return DayOfWeek(static_cast<TDateTime>(date)) - 1; }

bool InMask(int mask, int weekday) { return ((mask >> weekday) & 1) != 0; }

bool KnownType(int type) {
  switch (type) {
    case olRecursDaily:
    case olRecursWeekly:
    case olRecursMonthly:
    case olRecursMonthNth:
    case olRecursYearly:
    case olRecursYearNth:
      return true;
    default:
      return false;
  }
}

bool UsesMask(int type) { return type == olRecursWeekly || type == olRecursMonthNth || type == olRecursYearNth; }
bool UsesInstance(int type) { return type == olRecursMonthNth || type == olRecursYearNth; }
bool UsesDayOfMonth(int type) { return type == olRecursMonthly || type == olRecursYearly; }
bool UsesMonthOfYear(int type) { return type == olRecursYearly || type == olRecursYearNth; }

// `day` of year/month, or the month's last day when the month is shorter.
int64_t ClampedDate(int year, int month, int day) {
  return FromCivil(year, month, std::min(day, DaysInMonth(year, month)));
}

// The instance-th date of year/month whose weekday is in `mask` (5 = the last
// such date). Every weekday comes at least four times a month, so a non-empty
// mask always has the date.
int64_t NthInMonth(int year, int month, int mask, int instance) {
  const int64_t first = FromCivil(year, month, 1);
  const int days = DaysInMonth(year, month);
  const int firstWeekday = WeekdayOf(first);
  if (instance == kLastInstance) {
    for (int i = days - 1; i >= 0; --i)
      if (InMask(mask, (firstWeekday + i) % 7)) return first + i;
  } else {
    int seen = 0;
    for (int i = 0; i < days; ++i)
      if (InMask(mask, (firstWeekday + i) % 7) && ++seen == instance) return first + i;
  }
  return first;  // not reached for a checked rule
}

// A checked rule seen as periods ("units": days, weeks, months or years by
// type) numbered from the one holding PatternStartDate; the series uses the
// units that are multiples of Interval.
class Periods {
 public:
  explicit Periods(const RecurrenceRule& r) : R(r) {
    const Civil start = ToCivil(r.PatternStartDate);
    switch (r.RecurrenceType) {
      case olRecursDaily:
        FBase = r.PatternStartDate;
        break;
      case olRecursWeekly:
        FBase = r.PatternStartDate - WeekdayOf(r.PatternStartDate);  // the week's Sunday
        break;
      case olRecursMonthly:
      case olRecursMonthNth:
        FBase = int64_t{start.Year} * 12 + (start.Month - 1);
        break;
      default:
        FBase = start.Year;
        break;
    }
  }

  // The unit holding `date` (not before the start's unit).
  int64_t UnitOf(int64_t date) const {
    switch (R.RecurrenceType) {
      case olRecursDaily:
        return date - FBase;
      case olRecursWeekly:
        return (date - WeekdayOf(date) - FBase) / 7;
      case olRecursMonthly:
      case olRecursMonthNth: {
        const Civil c = ToCivil(date);
        return int64_t{c.Year} * 12 + (c.Month - 1) - FBase;
      }
      default:
        return ToCivil(date).Year - FBase;
    }
  }

  // The dates the pattern selects in `unit`, ascending, into out[0..n). False
  // when the unit begins after 9999-12-31; dates of a unit that straddles it
  // may lie beyond (a week), the caller drops them.
  bool DatesOf(int64_t unit, int64_t (&out)[7], int& n) const {
    n = 0;
    switch (R.RecurrenceType) {
      case olRecursDaily: {
        const int64_t d = FBase + unit;
        if (d > kMaxDate) return false;
        out[n++] = d;
        return true;
      }
      case olRecursWeekly: {
        const int64_t sunday = FBase + 7 * unit;
        if (sunday > kMaxDate) return false;
        for (int i = 0; i < 7; ++i)
          if (InMask(R.DayOfWeekMask, i)) out[n++] = sunday + i;
        return true;
      }
      case olRecursMonthly:
      case olRecursMonthNth: {
        const int64_t index = FBase + unit;
        if (index / 12 > kMaxYear) return false;
        const int year = static_cast<int>(index / 12);
        const int month = static_cast<int>(index % 12) + 1;
        out[n++] = R.RecurrenceType == olRecursMonthly ? ClampedDate(year, month, R.DayOfMonth)
                                                      : NthInMonth(year, month, R.DayOfWeekMask, R.Instance);
        return true;
      }
      default: {
        if (FBase + unit > kMaxYear) return false;
        const int year = static_cast<int>(FBase + unit);
        out[n++] = R.RecurrenceType == olRecursYearly ? ClampedDate(year, R.MonthOfYear, R.DayOfMonth)
                                                     : NthInMonth(year, R.MonthOfYear, R.DayOfWeekMask, R.Instance);
        return true;
      }
    }
  }

 private:
  const RecurrenceRule& R;
  int64_t FBase = 0;  // the start's day, week's Sunday, month index (year*12 + month-1) or year
};

// Calls visit(date) for the series' dates in ascending order until it returns
// false or the series ends. The rule must have passed CheckRecurrenceRule.
template <class Visit>
void Walk(const RecurrenceRule& r, Visit visit) {
  const Periods periods(r);
  int64_t count = 0;
  for (int64_t unit = 0;; unit += r.Interval) {
    int64_t dates[7];
    int n = 0;
    if (!periods.DatesOf(unit, dates, n)) return;
    for (int i = 0; i < n; ++i) {
      const int64_t d = dates[i];
      if (d < r.PatternStartDate) continue;
      if (d > kMaxDate) return;
      if (r.End == RecurrenceEnd::ByDate && d > r.PatternEndDate) return;
      if (!visit(d)) return;
      if (r.End == RecurrenceEnd::ByCount && ++count >= r.Occurrences) return;
    }
  }
}

bool Valid(const RecurrenceRule& r) { return CheckRecurrenceRule(r).empty(); }

}  // namespace

std::string CheckRecurrenceRule(const RecurrenceRule& r) {
  const int type = r.RecurrenceType;
  if (!KnownType(type)) return "RecurrenceType " + std::to_string(type) + " is not a recurrence type";
  if (r.Interval < 1) return "Interval must be at least 1";
  if (UsesMask(type)) {
    if ((r.DayOfWeekMask & kWeekMask) == 0) return "DayOfWeekMask names no day of the week";
    if ((r.DayOfWeekMask & ~kWeekMask) != 0) return "DayOfWeekMask has bits outside the week";
  }
  if (UsesInstance(type) && (r.Instance < 1 || r.Instance > kLastInstance)) return "Instance must be 1..5";
  if (UsesMonthOfYear(type) && (r.MonthOfYear < 1 || r.MonthOfYear > 12)) return "MonthOfYear must be 1..12";
  if (UsesDayOfMonth(type) && (r.DayOfMonth < 1 || r.DayOfMonth > 31)) return "DayOfMonth must be 1..31";
  if (r.PatternStartDate < kMinDate || r.PatternStartDate > kMaxDate)
    return "PatternStartDate lies outside 1/1/0001..12/31/9999";
  switch (r.End) {
    case RecurrenceEnd::None:
      break;
    case RecurrenceEnd::ByDate:
      if (r.PatternEndDate < r.PatternStartDate) return "PatternEndDate lies before PatternStartDate";
      break;
    case RecurrenceEnd::ByCount:
      if (r.Occurrences < 1) return "Occurrences must be at least 1";
      break;
    default:
      return "the end of the series is neither None, ByDate nor ByCount";
  }
  return {};
}

std::vector<int32_t> ExpandRecurrence(const RecurrenceRule& r, size_t limit) {
  std::vector<int32_t> dates;
  if (limit == 0 || !Valid(r)) return dates;
  Walk(r, [&](int64_t d) {
    dates.push_back(static_cast<int32_t>(d));
    return dates.size() < limit;
  });
  return dates;
}

int32_t LastOccurrenceDate(const RecurrenceRule& r) {
  if (r.End == RecurrenceEnd::None || !Valid(r)) return 0;
  int64_t last = 0;
  Walk(r, [&](int64_t d) {
    last = d;
    return true;
  });
  return static_cast<int32_t>(last);
}

int CountOccurrences(const RecurrenceRule& r) {
  if (r.End == RecurrenceEnd::None || !Valid(r)) return 0;
  int count = 0;
  Walk(r, [&](int64_t) {
    ++count;
    return true;
  });
  return count;
}

bool IsOccurrenceDate(const RecurrenceRule& r, int32_t date) {
  if (!Valid(r) || date < r.PatternStartDate || date > kMaxDate) return false;
  const Periods periods(r);
  const int64_t unit = periods.UnitOf(date);
  if (unit % r.Interval != 0) return false;
  int64_t dates[7];
  int n = 0;
  if (!periods.DatesOf(unit, dates, n) || std::find(dates, dates + n, int64_t{date}) == dates + n) return false;
  switch (r.End) {
    case RecurrenceEnd::ByDate:
      return date <= r.PatternEndDate;
    case RecurrenceEnd::ByCount:
      return date <= LastOccurrenceDate(r);
    default:
      return true;
  }
}

RecurrenceRule DefaultRuleFor(int recurrenceType, int32_t startDate) {
  RecurrenceRule r;
  r.RecurrenceType = recurrenceType;
  r.PatternStartDate = startDate;
  if (!KnownType(recurrenceType) || startDate < kMinDate || startDate > kMaxDate) return r;
  const Civil start = ToCivil(startDate);
  const int weekdayBit = 1 << WeekdayOf(startDate);
  // The weekday's instance in its month: 1..4 by its week, 5 when no later one follows.
  const int instance = start.Day + 7 > DaysInMonth(start.Year, start.Month) ? kLastInstance : (start.Day - 1) / 7 + 1;
  switch (recurrenceType) {
    case olRecursWeekly:
      r.DayOfWeekMask = weekdayBit;
      break;
    case olRecursMonthly:
      r.DayOfMonth = start.Day;
      break;
    case olRecursMonthNth:
      r.DayOfWeekMask = weekdayBit;
      r.Instance = instance;
      break;
    case olRecursYearly:
      r.MonthOfYear = start.Month;
      r.DayOfMonth = start.Day;
      break;
    case olRecursYearNth:
      r.MonthOfYear = start.Month;
      r.DayOfWeekMask = weekdayBit;
      r.Instance = instance;
      break;
    default:
      break;
  }
  return r;
}

}  // namespace qz::platform::outlook
