/*
 * Turns local dates into UTC offsets and RFC 822 text, and picks values out of header, URL and
 * message text with plain string scans. The date texts come together in FormatRFC822Date, which
 * asks BiasOn for the offset when no zone is passed in; BiasOn reads the zone record of that year
 * and lets InDaylight place the date between the two switch days. Link listing builds on
 * single-link extraction in the same way. The routines keep no state between calls, and bad input
 * yields a fallback value or an empty string.
 */
#include "base/DateUnit.h"

#include <algorithm>
#include <cstdio>

#include "base/MimeUnit.h"

namespace qz {

namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// An empty Key counts as not found, which GetLineValue relies on when it subtracts 1 from the
// keyword length. Only A to Z are folded.
size_t FindNoCase(const std::string& Text, const std::string& Key) {
  if (Key.empty() || Text.size() < Key.size()) return std::string::npos;
  for (size_t i = 0; i + Key.size() <= Text.size(); ++i) {
    size_t k = 0;
    while (k < Key.size() && Lower(Text[i + k]) == Lower(Key[k])) ++k;
    if (k == Key.size()) return i;
  }
  return std::string::npos;
}

// Whether a date (key month * 100 + day, times 1440 plus the minute of the
// day when a time is given) lies in the daylight part of the year's rule.
// The switch days count whole when no time is given: the daylight start day
// is daylight, the standard start day standard. A rule whose daylight start
// falls later in the year than its standard start (southern hemisphere) has
// daylight saving over the turn of the year.
bool InDaylight(const platform::TIME_ZONE_INFORMATION& tz, int year, int64_t key, bool withTime) {
  const auto& dd = tz.DaylightDate;
  const auto& sd = tz.StandardDate;
  int64_t dl = dd.wMonth * 100 + NthWeekdayOfMonth(static_cast<uint16_t>(year), dd.wMonth, dd.wDayOfWeek, dd.wDay);
  int64_t st = sd.wMonth * 100 + NthWeekdayOfMonth(static_cast<uint16_t>(year), sd.wMonth, sd.wDayOfWeek, sd.wDay);
  if (withTime) {
    // A day spans 1440 units, so date order is kept and minutes decide within a day: 31 March
    // 02:00 becomes 331 * 1440 + 120 = 476760.
    dl = dl * 1440 + dd.wHour * 60 + dd.wMinute;
    st = st * 1440 + sd.wHour * 60 + sd.wMinute;
  }
  if (dl < st) return key >= dl && key < st;
  // Daylight time wraps over New Year here: with a start of 1006 and an end of 407, both 1225 and
  // 115 are daylight, while 701 is not.
  if (dl > st) return key >= dl || key < st;
  return false;
}

// The local bias on a date (and, with withTime, at a time of that day), by
// the zone record of its year. Without a daylight-saving rule, the state in
// force now decides which of the record's biases applies.
int32_t BiasOn(int year, int month, int day, bool withTime, int hour, int minute) {
  platform::TIME_ZONE_INFORMATION tz;
  // The month is tested first so that DaysInMonth sees only 1 to 12. An impossible date, or a year
  // without a zone record, gets the bias in force now.
  if (month < 1 || month > 12 || day < 1 || day > platform::DaysInMonth(year, month) ||
      !platform::GetTimeZoneInformationForYear(static_cast<platform::WORD>(year), tz))
    return platform::CurrentBias();
  if (tz.DaylightDate.wMonth == 0 || tz.StandardDate.wMonth == 0) {
    platform::TIME_ZONE_INFORMATION now;
    const platform::DWORD id = platform::GetTimeZoneInformation(now);
    if (id == platform::TIME_ZONE_ID_DAYLIGHT) return tz.Bias + tz.DaylightBias;
    if (id == platform::TIME_ZONE_ID_STANDARD) return tz.Bias + tz.StandardBias;
    return tz.Bias;
  }
  int64_t key = month * 100 + day;
  if (withTime) key = key * 1440 + hour * 60 + minute;
  // Exactly one of the two extra biases is added to the base: -60 with a DaylightBias of -60 gives
  // -120.
  return tz.Bias + (InDaylight(tz, year, key, withTime) ? tz.DaylightBias : tz.StandardBias);
}

// The sign flips because a bias is what local time lacks to reach UTC: -330 gives "+0530", 300
// gives "-0500". The hours are taken modulo 100 to stay at two digits.
TShortString ZoneText(int32_t bias) {
  const int32_t a = bias < 0 ? -bias : bias;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%c%.2d%.2d", bias <= 0 ? '+' : '-', static_cast<int>(a / 60 % 100),
                static_cast<int>(a % 60));
  return buf;
}

}  // namespace

const char* const MonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const DayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

int32_t MonthFromName(const TShortString& Name) {
  const std::string n = platform::LowerCase(Name);
  for (int i = 0; i < 12; ++i)
    if (n == platform::LowerCase(MonthNames[i])) return i + 1;
  return 1;
}

int32_t NthWeekdayOfMonth(uint16_t Year, uint16_t Month, uint16_t WeekDay, uint16_t N) {
  const int days = platform::DaysInMonth(Year, Month);
  // This also keeps a month outside 1 to 12 from indexing kOffsets.
  if (days == 0) return 0;
  // Day of week of the 1st (0 = Sunday), by Sakamoto's method.
  static const int kOffsets[12] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
  int y = Year - (Month < 3 ? 1 : 0);
  const int first = (y + y / 4 - y / 100 + y / 400 + kOffsets[Month - 1] + 1) % 7;
  // Adding 7 keeps the remainder from going negative. For the last Sunday of March 2024, the 1st
  // is a Friday (5), so the first Sunday is 1 + 2 = 3, and N = 5 steps on to 31.
  int day = 1 + ((WeekDay % 7) - first + 7) % 7;
  for (int k = 1; k < N && day + 7 <= days; ++k) day += 7;
  return day;
}

int32_t GetTimeZoneBias(int32_t DosDate) {
  if (DosDate == 0) return platform::CurrentBias();
  // Unsigned, so that the shifts bring in no sign bits for years from 2044 on, where the top bit
  // is set.
  const auto d = static_cast<uint32_t>(DosDate);
  const int year = static_cast<int>((d >> 25) & 0x7F) + 1980;
  const int month = static_cast<int>((d >> 21) & 0x0F);
  const int day = static_cast<int>((d >> 16) & 0x1F);
  return BiasOn(year, month, day, false, 0, 0);
}

platform::TDateTime TimeZoneBiasAsDate(int32_t DosDate) { return GetTimeZoneBias(DosDate) / 1440.0; }

TShortString TimeZoneText() { return ZoneText(platform::CurrentBias()); }

TShortString FormatRFC822Date(const TSystemTime& Time, bool NoZone, const TShortString& Zone) {
  std::string zone = Zone;
  if (!NoZone && zone.empty())
    zone = ZoneText(BiasOn(Time.wYear, Time.wMonth, Time.wDay, true, Time.wHour, Time.wMinute));
  const char* day = DayNames[Time.wDayOfWeek % 7];
  // An out-of-range month prints as "Jan" instead of indexing past the table.
  const char* month = MonthNames[(Time.wMonth >= 1 && Time.wMonth <= 12) ? Time.wMonth - 1 : 0];
  char buf[320];
  std::snprintf(buf, sizeof buf, "%s, %.2d %s %d %.2d:%.2d:%.2d %s", day, Time.wDay, month, Time.wYear,
                Time.wHour, Time.wMinute, Time.wSecond, zone.c_str());
  std::string text = buf;
  if (NoZone) {
    // With NoZone and an empty zone the text still ends in the format's blank, so the last blank
    // is the right place to cut either way.
    const size_t blank = text.rfind(' ');
    if (blank != std::string::npos) text.resize(blank);
  }
  return ShortStr(text);
}

TShortString RFC822DateNow(bool NoZone, bool UTC) {
  TSystemTime t;
  if (UTC) {
    platform::GetSystemTime(t);
    return FormatRFC822Date(t, false, "GMT");
  }
  const int32_t bias = platform::CurrentBias();
  platform::GetLocalTime(t);
  // The current bias is passed explicitly because, in the hour repeated when daylight time ends,
  // the clock reading alone can't tell which offset is in force.
  return FormatRFC822Date(t, NoZone, NoZone ? std::string() : ZoneText(bias));
}

TShortString DateTimeToRFC822(bool NoZone, platform::TDateTime DateTime) {
  int y, m, d, h, n, s, ms;
  platform::DecodeDate(DateTime, y, m, d);
  platform::DecodeTime(DateTime, h, n, s, ms);
  TSystemTime t;
  t.wYear = static_cast<uint16_t>(y);
  t.wMonth = static_cast<uint16_t>(m);
  t.wDay = static_cast<uint16_t>(d);
  // DayOfWeek counts from 1 = Sunday, the record from 0.
  t.wDayOfWeek = static_cast<uint16_t>(platform::DayOfWeek(DateTime) - 1);
  t.wHour = static_cast<uint16_t>(h);
  t.wMinute = static_cast<uint16_t>(n);
  t.wSecond = static_cast<uint16_t>(s);
  t.wMilliseconds = static_cast<uint16_t>(ms);
  return FormatRFC822Date(t, NoZone, "");
}

// ---- charset names ----------------------------------------------------------

std::string NormalizeCharsetName(const std::string& Name) {
  std::string out;
  out.reserve(Name.size());
  for (char c : Name)
    if (c != '-' && c != '_' && c != ' ') out += Lower(c);
  return out;
}

bool IsKnownCharset(const std::string& NormalizedName) {
  const std::string& n = NormalizedName;
  if (n == "usascii" || n == "ibm852" || n == "xunknown") return true;
  // Only a match at position 0 counts. Names must be normalised first: "ISO-8859-1" as written
  // matches nothing here.
  for (const char* p : {"iso8859", "windows", "utf", "ucs", "cp125", "iso10646"})
    if (n.rfind(p, 0) == 0) return true;
  return false;
}

// ---- URL and header text ------------------------------------------------------

std::string GetLineValue(const std::string& Text, const TShortString& Keyword) {
  const size_t at = FindNoCase(Text, Keyword);
  if (at == std::string::npos) return std::string();
  // Starts on the keyword's last character, normally its blank, which Trim removes along with the
  // CR and LF. The keyword may match anywhere in Text, not just at a line start.
  const size_t from = at + Keyword.size() - 1;
  const size_t lf = Text.find('\n', from);
  if (lf == std::string::npos) return std::string();
  return Trim(Text.substr(from, lf - from + 1));
}

void FoldLongLine(std::string& Line, char FoldChar, int32_t Width) {
  if (Width <= 0 || static_cast<size_t>(Width) >= Line.size()) return;
  size_t p = static_cast<size_t>(Width) - 1;  // 0-based position to fold at or after
  while (p < Line.size()) {
    const size_t blank = Line.find(' ', p);
    if (blank == std::string::npos) {
      p += static_cast<size_t>(Width);
      continue;
    }
    // The blank is overwritten before the insertion shifts it. With Width 5, "aaaa bbbb cccc"
    // folds at 4; FoldChar then sits at 6 and the search resumes at 11, so a FoldChar that is
    // itself a blank isn't found again.
    Line[blank] = FoldChar;
    Line.insert(blank, "\r\n");
    p = blank + 2 + static_cast<size_t>(Width);
  }
}

TShortString ResolveDotSegments(const TShortString& Path) {
  std::string path = ShortStr(Path);
  size_t dots;
  while ((dots = path.find("..")) != std::string::npos) {
    // Removes "../" first; the slash count then tells how deep the segment stood. "/a/b/../c"
    // becomes "/a/b/c" with n = 3: the tail after the third slash is "c", the head before the
    // second is "/a", giving "/a/c". The counting assumes a leading slash.
    path.erase(dots, 3);
    const size_t p = dots + 1;  // 1-based position where ".." stood
    const size_t n = static_cast<size_t>(std::count(path.begin(), path.begin() + std::min(p, path.size()), '/'));
    // Nothing lies above the root, so "/../c" simply becomes "/c".
    if (n <= 1) continue;
    // Start of field n (0-based, fields split at '/') = after the n-th '/'.
    auto afterNthSlash = [&path](size_t k) {
      size_t pos = std::string::npos;
      for (size_t i = 0, seen = 0; i < path.size(); ++i)
        if (path[i] == '/' && ++seen == k) {
          pos = i;
          break;
        }
      return pos;
    };
    const size_t fieldN = afterNthSlash(n);
    const std::string tail = fieldN == std::string::npos ? std::string() : path.substr(fieldN + 1);
    if (n == 2) {
      path = "/" + tail;
    } else {
      const size_t before = afterNthSlash(n - 1);
      path = path.substr(0, before) + "/" + tail;
    }
  }
  return path;
}

std::string ExtractLinkAt(const std::string& Text, const TShortString& Prefix, int32_t Position, bool FullLink) {
  const std::string prefix = Prefix.empty() ? std::string("http://") : Prefix;
  size_t start;
  if (Position > 0) {
    // A given Position is taken on trust: the prefix is not compared there, only its length is
    // skipped.
    start = static_cast<size_t>(Position) - 1;
  } else {
    // Only Text is lower-cased, so Prefix must already be lower case to be found.
    start = platform::LowerCase(Text).find(prefix);
    if (start == std::string::npos) return std::string();
  }
  const size_t body = start + prefix.size();
  if (body >= Text.size()) return std::string();
  const char* stops = FullLink ? "\n \"<" : " \"/";
  size_t end = Text.find_first_of(stops, body);
  if (end == std::string::npos) end = Text.size();
  return URLDecodeText(Trim(Text.substr(start, end - start)), false);
}

std::string ExtractLinks(const std::string& Text) {
  std::string out;
  // Results are grouped by scheme in this order, not by their place in Text, and this search is
  // case-sensitive.
  for (const char* prefix : {"https://", "http://", "ftp://", "mailto:"}) {
    const std::string p = prefix;
    size_t at = Text.find(p);
    while (at != std::string::npos) {
      const std::string link = ExtractLinkAt(Text, p, static_cast<int32_t>(at + 1), true);
      if (!link.empty()) out += link + "\r\n";
      at = Text.find(p, at + p.size());
    }
  }
  if (!out.empty()) return out;
  const size_t www = Text.find("www");
  if (www == std::string::npos) return out;
  const size_t lf = Text.find('\n', www);
  if (lf == std::string::npos) return out;
  const std::string line = ShortStr("http://" + Text.substr(www, lf - www));
  const std::string host = ExtractLinkAt(line, "http://", 1, false);
  const size_t dot = host.rfind('.');
  // The host needs a dot with at least two characters after the last one, so ordinary words
  // beginning with "www" give no link.
  if (dot == std::string::npos || host.size() - dot - 1 < 2) return out;
  return host + "\r\n";
}

std::string GetURLParam(const std::string& Name, const std::string& Query) {
  const std::string key = Name + "=";
  size_t at = 0;
  for (;;) {
    at = Query.find(key, at);
    if (at == std::string::npos) return std::string();
    if (at == 0 || Query[at - 1] == '&') break;
    // Steps past a hit inside a longer name: for "b" in "ab=1&b=2" the hit at 1 is rejected and
    // the one at 5 accepted, giving "2".
    ++at;
  }
  const size_t from = at + key.size();
  const size_t amp = Query.find('&', from);
  // Decoding comes after the split, so an encoded "&" stays part of the value.
  return URLDecodeText(Query.substr(from, amp == std::string::npos ? std::string::npos : amp - from), false);
}

}  // namespace qz
