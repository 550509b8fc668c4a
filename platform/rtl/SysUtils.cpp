/*
 * Supplies class names from run-time type information, number rounding and fixed-decimal text,
 * calendar conversions and process exit. Dates go through a day number counted from 0001-01-01,
 * which one constant shifts to the TDateTime origin; encoding and decoding use the same pair of
 * calendar routines. The Try forms report bad fields by returning false, and the Encode forms turn
 * that into an exception. The decimal separator and the halt handler are process-wide state.
 */
#include "platform/rtl/SysUtils.h"

#include <cxxabi.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <typeinfo>
#include <utility>

namespace qz::platform {

TObject::~TObject() = default;

std::string TObject::ClassName() const {
  const char* mangled = typeid(*this).name();
  int status = 0;
  // The demangler allocates its result with malloc, hence free as the deleter.
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  std::string name = (status == 0 && demangled) ? demangled.get() : mangled;
  // Drop namespaces and template arguments: the system knows bare names.
  size_t lt = name.find('<');
  // Template arguments go first, as they may contain "::" themselves: a::List<b::Item> becomes
  // a::List and then List.
  if (lt != std::string::npos) name.erase(lt);
  size_t colon = name.rfind("::");
  if (colon != std::string::npos) name.erase(0, colon + 2);
  return name;
}

char DecimalSeparator = '.';

// nearbyint follows the current floating-point rounding mode; halves go to even under the default
// one.
int64_t Round(double value) { return static_cast<int64_t>(std::nearbyint(value)); }

// Works on decimal digits, not on the binary value. For 2.675 with 2 decimals the digits are 2675
// and zeros, with one before the point; three are kept, the guard digit 5 rounds 267 up to 268,
// and the result is "2.68".
std::string FormatFixed(double value, int decimals) {
  if (decimals < 0) decimals = 0;
  if (decimals > 18) decimals = 18;
  if (std::isnan(value)) return "NAN";
  if (std::isinf(value)) return value < 0 ? "-INF" : "INF";
  // 15 significant digits: d.dddddddddddddde+XX
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.14e", std::fabs(value));
  std::string digits;
  const char* p = buf;
  // Keeping digits alone also drops whatever decimal point the C locale made snprintf write.
  for (; *p && *p != 'e'; ++p)
    if (*p >= '0' && *p <= '9') digits += *p;
  int exp10 = std::atoi(p + 1);  // value = 0.d1d2... * 10^(exp10 + 1)
  bool negative = std::signbit(value) && value != 0.0;
  // Place digits: integer part has exp10+1 digits.
  int intDigits = exp10 + 1;
  // Build a digit string covering [integer part][decimals + 1 guard digit].
  std::string all;  // all digits, with `point` digits before the decimal point
  int point;
  if (intDigits > 0) {
    all = digits;
    // Large values have more integer places than the 15 digits, so zeros fill the rest.
    if (static_cast<int>(all.size()) < intDigits) all.append(intDigits - all.size(), '0');
    point = intDigits;
  } else {
    // Zeros between the point and the first digit: 0.05 has exponent -2, so one zero goes in
    // front.
    all = std::string(-intDigits, '0') + digits;
    point = 0;
  }
  int keep = point + decimals;  // digits kept
  if (static_cast<int>(all.size()) < keep + 1) all.append(keep + 1 - all.size(), '0');
  bool roundUp = all[keep] >= '5';
  all.resize(keep);
  if (roundUp) {
    int i = keep - 1;
    for (; i >= 0; --i) {
      if (all[i] == '9') {
        all[i] = '0';
      } else {
        ++all[i];
        break;
      }
    }
    // The carry ran past the first digit: 9.99 with 1 decimal turns 99 into 00, then 100 with two
    // integer digits, giving "10.0".
    if (i < 0) {
      all.insert(all.begin(), '1');
      ++point;
    }
  }
  std::string intPart = point > 0 ? all.substr(0, point) : "0";
  size_t nz = intPart.find_first_not_of('0');
  intPart = nz == std::string::npos ? "0" : intPart.substr(nz);
  std::string frac = all.substr(point);
  // Drops the sign of a value that rounded to zero: -0.004 with 2 decimals gives "0.00".
  bool allZero = intPart == "0" && frac.find_first_not_of('0') == std::string::npos;
  std::string out = (negative && !allZero) ? "-" : "";
  out += intPart;
  if (decimals > 0) {
    out += DecimalSeparator;
    out += frac;
  }
  return out;
}

// ---- dates ---------------------------------------------------------------

bool IsLeapYear(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int DaysInMonth(int year, int month) {
  static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  return days[month - 1] + (month == 2 && IsLeapYear(year) ? 1 : 0);
}

int64_t DaysFromCivil(int year, int month, int day) {
  int64_t yy = year - 1;
  // Whole years before this one, plus their leap days by the 4, 100 and 400 rules.
  int64_t days = yy * 365 + yy / 4 - yy / 100 + yy / 400;
  for (int i = 1; i < month; ++i) days += DaysInMonth(year, i);
  return days + day - 1;
}

void CivilFromDays(int64_t days, int& year, int& month, int& day) {
  // 400-year cycles of 146097 days.
  int64_t n = days;
  int64_t y = 1;
  y += 400 * (n / 146097);
  n %= 146097;
  int64_t c = n / 36524;
  // The last day of a 400-year cycle divides to 4 (146096 / 36524) but belongs to the fourth
  // century, index 3.
  if (c == 4) c = 3;
  y += 100 * c;
  n -= c * 36524;
  y += 4 * (n / 1461);
  n %= 1461;
  int64_t a = n / 365;
  // Likewise for the leap day that ends a 4-year group: day 1460 is 0004-12-31, not a day in year
  // 5.
  if (a == 4) a = 3;
  y += a;
  n -= a * 365;
  year = static_cast<int>(y);
  month = 1;
  while (n >= DaysInMonth(year, month)) {
    n -= DaysInMonth(year, month);
    ++month;
  }
  day = static_cast<int>(n) + 1;
}

namespace {
constexpr int64_t kDelta = 693593;  // days from 0001-01-01 to 1899-12-30
}  // namespace

bool TryEncodeDate(int year, int month, int day, TDateTime& result) {
  // The month is tested before DaysInMonth is used; on failure the result is left untouched.
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month))
    return false;
  result = static_cast<double>(DaysFromCivil(year, month, day) - kDelta);
  return true;
}

TDateTime EncodeDate(int year, int month, int day) {
  TDateTime r;
  if (!TryEncodeDate(year, month, day, r)) throw EConvertError("Invalid argument to date encode");
  return r;
}

bool TryEncodeTime(int hour, int min, int sec, int msec, TDateTime& result) {
  if (hour < 0 || hour > 23 || min < 0 || min > 59 || sec < 0 || sec > 59 || msec < 0 || msec > 999)
    return false;
  result = (hour * 3600000.0 + min * 60000.0 + sec * 1000.0 + msec) / 86400000.0;
  return true;
}

TDateTime EncodeTime(int hour, int min, int sec, int msec) {
  TDateTime r;
  if (!TryEncodeTime(hour, min, sec, msec, r)) throw EConvertError("Invalid argument to time encode");
  return r;
}

void DecodeDate(TDateTime date, int& year, int& month, int& day) {
  // Truncation goes toward zero, so -1.25 is day -1, 1899-12-29, and its time is 06:00.
  int64_t n = static_cast<int64_t>(std::trunc(date)) + kDelta;  // days since 0001-01-01
  if (n < 0) {
    year = month = day = 0;
    return;
  }
  CivilFromDays(n, year, month, day);
}

void DecodeTime(TDateTime time, int& hour, int& min, int& sec, int& msec) {
  double frac = std::fabs(time - std::trunc(time));
  int64_t ms = static_cast<int64_t>(std::llround(frac * 86400000.0));
  // A time that rounds up to midnight is held at 23:59:59.999, because the date part would not
  // move on with it.
  if (ms >= 86400000) ms = 86399999;
  hour = static_cast<int>(ms / 3600000);
  min = static_cast<int>(ms / 60000 % 60);
  sec = static_cast<int>(ms / 1000 % 60);
  msec = static_cast<int>(ms % 1000);
}

int DayOfWeek(TDateTime date) {
  // Adding 7 keeps the remainder positive for days before the origin: day -1 gives 12 % 7 = 5,
  // returned as 6, Friday.
  int64_t d = static_cast<int64_t>(std::trunc(date));
  // 1899-12-30 was a Saturday (7).
  int64_t r = ((d % 7) + 7 + 6) % 7;  // 0 = Sunday
  return static_cast<int>(r) + 1;
}

namespace {
// A function-local static is built on first use, so a handler can be installed even during static
// initialisation.
THaltHandler& HaltHandlerSlot() {
  static THaltHandler handler;
  return handler;
}
}  // namespace

THaltHandler SetHaltHandler(THaltHandler handler) {
  THaltHandler previous = std::move(HaltHandlerSlot());
  HaltHandlerSlot() = std::move(handler);
  return previous;
}

void Halt(int code) {
  // Runs a copy, so the handler may replace the installed one while it runs. An exception from it
  // leaves Halt before the process exits.
  if (THaltHandler handler = HaltHandlerSlot()) handler(code);
  std::fflush(nullptr);
  std::exit(code);
}

}  // namespace qz::platform
