/*
 * Formats date-times as text and converts them to and from SYSTEMTIME and packed DOS dates.
 * FormatDateTime decodes the value once into a Formatter, whose Run walks the format string,
 * appends to Out and calls itself for specifiers that stand for a whole locale format. Those
 * formats, the AM/PM texts and the separators are process-wide and read while formatting, so a
 * change shows in the next call.
 */
#include "platform/rtl/DateUtils.h"

#include <cmath>
#include <cstdio>

namespace qz::platform {

char DateSeparator = '/';
char TimeSeparator = ':';
std::string& ShortDateFormat() {
  static std::string s = "m/d/yyyy";
  return s;
}
std::string& LongDateFormat() {
  static std::string s = "dddd, mmmm d, yyyy";
  return s;
}
std::string& ShortTimeFormat() {
  static std::string s = "h:nn AMPM";
  return s;
}
std::string& LongTimeFormat() {
  static std::string s = "h:nn:ss AMPM";
  return s;
}
std::string& TimeAMString() {
  static std::string s = "AM";
  return s;
}
std::string& TimePMString() {
  static std::string s = "PM";
  return s;
}

namespace {

const char* const kShortMonth[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const kLongMonth[12] = {"January", "February", "March",     "April",   "May",      "June",
                                    "July",    "August",   "September", "October", "November", "December"};
const char* const kShortDay[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kLongDay[7] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

char Up(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

std::string Num(int v, int width) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*d", width, v);
  return buf;
}

bool StartsWithNoCase(const std::string& s, size_t i, const char* w) {
  for (size_t k = 0; w[k]; ++k)
    if (i + k >= s.size() || Up(s[i + k]) != Up(w[k])) return false;
  return true;
}

// The caller fills the date and time fields before Run. Month must be 1 to 12 and Dow 0 to 6, with
// Sunday as 0, because they index the name tables.
struct Formatter {
  int Year, Month, Day, Hour, Min, Sec, MSec, Dow;
  bool HasTime;
  std::string Out;
  int Depth = 0;

  void Run(const std::string& f) {
    // Ends the recursion when a locale format refers to itself, for instance a short date format
    // containing "c"; a fifth level adds no text.
    if (++Depth > 4) return;  // nested c/t/tt/ddddd formats
    bool ampm = false;
    // The hour usually stands before its AM/PM marker, so the marker is sought ahead of the main
    // loop. Each nested format decides this for itself.
    for (size_t i = 0; i < f.size(); ++i)
      if (StartsWithNoCase(f, i, "am/pm") || StartsWithNoCase(f, i, "a/p") || StartsWithNoCase(f, i, "ampm")) ampm = true;
    char last = 0;  // last date/time specifier, for m after h
    size_t i = 0;
    while (i < f.size()) {
      char c = f[i];
      char u = Up(c);
      // Counts equal letters in either case. Except for y, which takes the whole run, a specifier
      // takes only as many as it knows and the rest start anew: "mmmmm" gives the month's name and
      // then its number.
      size_t n = 1;
      while (i + n < f.size() && Up(f[i + n]) == u) ++n;
      switch (u) {
        case '\'':
        case '"': {
          // Only the same kind of quote closes the text, so an apostrophe can stand inside double
          // quotes. Without a closing quote the rest of the format is copied.
          size_t j = f.find(c, i + 1);
          if (j == std::string::npos) j = f.size();
          Out += f.substr(i + 1, j - i - 1);
          i = j + 1;
          continue;
        }
        case 'C':
          Run(ShortDateFormat());
          if (HasTime) {
            Out += ' ';
            Run(LongTimeFormat());
          }
          i += 1;
          continue;
        case 'D':
          if (n == 1) Out += std::to_string(Day);
          else if (n == 2) Out += Num(Day, 2);
          else if (n == 3) Out += kShortDay[Dow];
          else if (n == 4) Out += kLongDay[Dow];
          else if (n == 5) Run(ShortDateFormat());
          else Run(LongDateFormat());
          i += std::min<size_t>(n, 6);
          last = 'D';
          continue;
        case 'E':
          Out += n == 1 ? std::to_string(Year) : Num(Year, 2 * static_cast<int>(std::min<size_t>(n, 2)));
          i += std::min<size_t>(n, 2);
          continue;
        case 'G':
          i += std::min<size_t>(n, 2);  // no era names in the Gregorian calendar
          continue;
        case 'Y':
          Out += n <= 2 ? Num(Year % 100, 2) : Num(Year, 4);
          i += n;
          last = 'Y';
          continue;
        case 'M': {
          size_t k = std::min<size_t>(n, 4);
          // Separators leave last alone, so "h:mm" at 14:05 ends in "05"; three or more letters
          // mean the month even here.
          if (last == 'H' && k <= 2) {
            Out += k == 1 ? std::to_string(Min) : Num(Min, 2);
          } else if (k == 1) {
            Out += std::to_string(Month);
          } else if (k == 2) {
            Out += Num(Month, 2);
          } else if (k == 3) {
            Out += kShortMonth[Month - 1];
          } else {
            Out += kLongMonth[Month - 1];
          }
          i += k;
          last = 'M';
          continue;
        }
        case 'H': {
          int h = Hour;
          if (ampm) {
            // Hours 0 and 12 both show as 12, and 13 shows as 1.
            h %= 12;
            if (h == 0) h = 12;
          }
          size_t k = std::min<size_t>(n, 2);
          Out += k == 1 ? std::to_string(h) : Num(h, 2);
          i += k;
          last = 'H';
          continue;
        }
        case 'N': {
          size_t k = std::min<size_t>(n, 2);
          Out += k == 1 ? std::to_string(Min) : Num(Min, 2);
          i += k;
          last = 'N';
          continue;
        }
        case 'S': {
          size_t k = std::min<size_t>(n, 2);
          Out += k == 1 ? std::to_string(Sec) : Num(Sec, 2);
          i += k;
          last = 'S';
          continue;
        }
        case 'Z': {
          // "zz" counts as two single specifiers, so 7 milliseconds come out as "77", while "zzz"
          // gives "007".
          size_t k = n >= 3 ? 3 : 1;
          Out += k == 1 ? std::to_string(MSec) : Num(MSec, 3);
          i += k;
          continue;
        }
        case 'T':
          Run(n >= 2 ? LongTimeFormat() : ShortTimeFormat());
          i += std::min<size_t>(n, 2);
          continue;
        case 'A':
          if (StartsWithNoCase(f, i, "am/pm")) {
            // The letters come from the format itself and keep their case: "AM/pm" at 15:00 gives
            // "pm".
            std::string w = f.substr(i, 5);
            Out += Hour >= 12 ? w.substr(3, 2) : w.substr(0, 2);
            i += 5;
          } else if (StartsWithNoCase(f, i, "a/p")) {
            Out += Hour >= 12 ? f[i + 2] : f[i];
            i += 3;
          } else if (StartsWithNoCase(f, i, "ampm")) {
            Out += Hour >= 12 ? TimePMString() : TimeAMString();
            i += 4;
          } else {
            Out += c;
            i += 1;
          }
          continue;
        case '/':
          Out += DateSeparator;
          i += 1;
          continue;
        case ':':
          Out += TimeSeparator;
          i += 1;
          continue;
        default:
          Out += c;
          i += 1;
          continue;
      }
    }
    --Depth;
  }
};

}  // namespace

TDateTime SystemTimeToDateTime(const SYSTEMTIME& st) {
  TDateTime d = EncodeDate(st.wYear, st.wMonth, st.wDay);
  TDateTime t = EncodeTime(st.wHour, st.wMinute, st.wSecond, st.wMilliseconds);
  // Before day 0 the whole part counts days backward while the fraction still counts time forward,
  // so the time is subtracted: day -1 at 06:00 is -1.25, not -0.75.
  return d >= 0 ? d + t : d - t;
}

void DateTimeToSystemTime(TDateTime dt, SYSTEMTIME& st) {
  int y, m, d, h, n, s, z;
  DecodeDate(dt, y, m, d);
  DecodeTime(dt, h, n, s, z);
  st.wYear = static_cast<WORD>(y);
  st.wMonth = static_cast<WORD>(m);
  st.wDay = static_cast<WORD>(d);
  // DayOfWeek counts from 1 for Sunday, SYSTEMTIME from 0.
  st.wDayOfWeek = static_cast<WORD>(DayOfWeek(dt) - 1);
  st.wHour = static_cast<WORD>(h);
  st.wMinute = static_cast<WORD>(n);
  st.wSecond = static_cast<WORD>(s);
  st.wMilliseconds = static_cast<WORD>(z);
}

TDateTime Now() {
  SYSTEMTIME st;
  GetLocalTime(st);
  return SystemTimeToDateTime(st);
}

TDateTime Date() { return std::trunc(Now()); }

TDateTime FileDateToDateTime(int32_t fileDate) {
  // Unsigned, because years from 2044 on set the top bit and must shift down without a sign.
  uint32_t v = static_cast<uint32_t>(fileDate);
  // A high word of 0x5A21 splits into 45, 1 and 1, which is 1 January 2025.
  int date = static_cast<int>(v >> 16), time = static_cast<int>(v & 0xFFFF);
  return EncodeDate((date >> 9) + 1980, (date >> 5) & 15, date & 31) +
         EncodeTime(time >> 11, (time >> 5) & 63, (time & 31) * 2, 0);
}

int32_t DateTimeToFileDate(TDateTime dt) {
  int y, m, d, h, n, s, z;
  DecodeDate(dt, y, m, d);
  // The year has seven bits, so 1980 + 127 = 2107 is the last one that fits.
  if (y < 1980 || y > 2107) return 0;
  DecodeTime(dt, h, n, s, z);
  uint32_t date = static_cast<uint32_t>(((y - 1980) << 9) | (m << 5) | d);
  // Halving fits the seconds into five bits: 59 is stored as 29 and read back as 58.
  uint32_t time = static_cast<uint32_t>((h << 11) | (n << 5) | (s >> 1));
  return static_cast<int32_t>((date << 16) | time);
}

std::string FormatDateTime(const std::string& format, TDateTime dt) {
  Formatter f;
  DecodeDate(dt, f.Year, f.Month, f.Day);
  DecodeTime(dt, f.Hour, f.Min, f.Sec, f.MSec);
  if (f.Month < 1 || f.Month > 12) f.Month = 1;  // before 0001-01-01
  f.Dow = DayOfWeek(dt) - 1;
  // Lets "c" leave out the time for a value at exactly midnight.
  f.HasTime = std::fabs(dt - std::trunc(dt)) > 0;
  f.Run(format.empty() ? "c" : format);
  return f.Out;
}

}  // namespace qz::platform
