/*
 * Serves the system time, tick count and zone bias either from the host or from installed values,
 * and converts between the time forms. System time and ticks share one switch, so both are real or
 * both are fake; the zone has its own flag and lock. Local time is the system time moved by
 * CurrentBias and then split by FileTimeToSystemTime. Records for a given year take a separate
 * path: HostZoneForYear probes the C library day by day, SwitchDate finds the hour, and the result
 * is cached.
 */
#include "platform/win/Clock.h"

#include <time.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <string>
#include <mutex>
#include <thread>

#include "platform/rtl/SysUtils.h"

namespace qz::platform {

namespace {

// Guards the fake flag and both fake counters, which Sleep and AdvanceFakeClock move together in
// one step.
std::mutex gClockMutex;
bool gFake = false;
FILETIME gFakeSystem = 0;
uint64_t gFakeTicks = 0;

std::mutex gZoneMutex;
bool gZoneSet = false;
TIME_ZONE_INFORMATION gZone;
DWORD gZoneId = TIME_ZONE_ID_UNKNOWN;

constexpr int64_t kTicksPerSecond = 10000000;

// Days from 0001-01-01 to 1601-01-01, where FILETIME starts.
int64_t DaysTo1601() { return DaysFromCivil(1601, 1, 1); }

// Builds the record from the offset in force now. In daylight time that offset already contains
// the shift, taken here as 60 minutes, so Bias has it removed again: at UTC+2 in summer offsetMin
// is 120, Bias and DaylightBias both become -60, and CurrentBias adds them to -120.
void HostZone(TIME_ZONE_INFORMATION& tz, DWORD& id) {
  time_t now = time(nullptr);
  struct tm lt;
  localtime_r(&now, &lt);
  tz = TIME_ZONE_INFORMATION();
  int32_t offsetMin = static_cast<int32_t>(lt.tm_gmtoff / 60);
  if (lt.tm_isdst > 0) {
    tz.Bias = -(offsetMin - 60);
    tz.DaylightBias = -60;
    id = TIME_ZONE_ID_DAYLIGHT;
  } else {
    tz.Bias = -offsetMin;
    // The C library's daylight variable is nonzero when the zone has daylight saving rules, which
    // tells standard time from a zone without any.
    id = daylight ? TIME_ZONE_ID_STANDARD : TIME_ZONE_ID_UNKNOWN;
    tz.DaylightBias = daylight ? -60 : 0;
  }
  for (const char* z = lt.tm_zone ? lt.tm_zone : ""; *z; ++z) tz.StandardName.push_back(static_cast<char16_t>(*z));
}

// The local time of Unix time t (seconds), with its offset and DST flag.
bool LocalAt(time_t t, struct tm& lt) { return localtime_r(&t, &lt) != nullptr; }

// A switch day in day-in-month form (5 for the last of its weekday in the
// month), with the local wall time (in the old offset) at which the C
// library's zone changes its DST flag.
SYSTEMTIME SwitchDate(int year, int month, int day) {
  SYSTEMTIME st;
  st.wMonth = static_cast<WORD>(month);
  // In March the 31st gives 5, since 38 is past the month's end; 3 November gives (3 - 1) / 7 + 1
  // = 1.
  st.wDay = static_cast<WORD>(day + 7 > DaysInMonth(year, month) ? 5 : (day - 1) / 7 + 1);  // 5: the last
  st.wDayOfWeek = static_cast<WORD>(((DaysFromCivil(year, month, day) % 7) + 7 + 1) % 7);  // 0001-01-01 was a Monday
  struct tm start {};
  start.tm_year = year - 1900;
  start.tm_mon = month - 1;
  start.tm_mday = day;
  start.tm_hour = 0;
  start.tm_isdst = -1;
  time_t t = mktime(&start);
  struct tm before {};
  // The time stays 00:00 here, and also when the walk below sees no change. Its 104 steps cover 26
  // hours, enough for a day lengthened to 25.
  if (t == static_cast<time_t>(-1) || !LocalAt(t, before)) return st;
  // Quarter-hour steps through the day until the flag changes.
  for (int k = 1; k <= 4 * 26; ++k) {
    struct tm now {};
    if (!LocalAt(t + 900, now)) break;
    if ((now.tm_isdst > 0) != (before.tm_isdst > 0)) {
      // A zone at UTC+1 that switches at 01:00 UTC gets 02:00 by adding the old 3600 seconds;
      // gmtime_r then splits the sum without applying a zone a second time.
      time_t wall = t + 900 + before.tm_gmtoff;  // the switch moment on the old clock
      struct tm w {};
      gmtime_r(&wall, &w);
      st.wHour = static_cast<WORD>(w.tm_hour);
      st.wMinute = static_cast<WORD>(w.tm_min);
      break;
    }
    t += 900;
    before = now;
  }
  return st;
}

// The host zone's record for one year, from the state at noon of every day.
TIME_ZONE_INFORMATION HostZoneForYear(int year) {
  TIME_ZONE_INFORMATION tz;
  bool haveStd = false, haveDst = false, prevDst = false;
  long stdOff = 0, dstOff = 0;
  int dstMonth = 0, dstDay = 0, stdMonth = 0, stdDay = 0;
  for (int m = 1; m <= 12; ++m)
    for (int d = 1; d <= DaysInMonth(year, m); ++d) {
      struct tm t {};
      t.tm_year = year - 1900;
      t.tm_mon = m - 1;
      t.tm_mday = d;
      t.tm_hour = 12;
      // Minus one leaves it to mktime to decide whether daylight time applies on that day.
      t.tm_isdst = -1;
      if (mktime(&t) == static_cast<time_t>(-1)) continue;
      const bool dst = t.tm_isdst > 0;
      if (dst && !haveDst) dstOff = t.tm_gmtoff;
      if (!dst && !haveStd) stdOff = t.tm_gmtoff;
      // 1 January has no earlier day to compare with, so prevDst means nothing yet. After that,
      // only the first change in each direction is kept.
      if (m > 1 || d > 1) {
        if (dst && !prevDst && dstMonth == 0) dstMonth = m, dstDay = d;
        if (!dst && prevDst && stdMonth == 0) stdMonth = m, stdDay = d;
      }
      haveDst |= dst;
      haveStd |= !dst;
      prevDst = dst;
    }
  if (!haveStd) stdOff = dstOff;  // daylight all year: that is its standard
  tz.Bias = static_cast<int32_t>(-stdOff / 60);
  // Unless both kinds of time and both switches were seen, the dates keep wMonth 0 and
  // DaylightBias stays 0.
  if (haveStd && haveDst && dstMonth != 0 && stdMonth != 0) {
    tz.DaylightBias = static_cast<int32_t>(-(dstOff - stdOff) / 60);
    tz.DaylightDate = SwitchDate(year, dstMonth, dstDay);
    tz.StandardDate = SwitchDate(year, stdMonth, stdDay);
  }
  return tz;
}

// Host records by TZ text and year: working one out takes a year of mktime.
std::mutex gYearMutex;
std::map<std::pair<std::string, int>, TIME_ZONE_INFORMATION> gYearCache;

}  // namespace

// An installed record bypasses the cache. The zone lock is released before the cache lock is
// taken, so the two are never held together.
BOOL GetTimeZoneInformationForYear(WORD Year, TIME_ZONE_INFORMATION& tz) {
  if (Year < 1601 || Year > 30827) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  {
    std::lock_guard<std::mutex> g(gZoneMutex);
    if (gZoneSet) {
      tz = gZone;
      return true;
    }
  }
  const char* env = getenv("TZ");
  // TZ is part of the key so that a changed variable does not bring back records of the former
  // zone.
  std::pair<std::string, int> key{env ? std::string(env) : std::string("(unset)"), Year};
  std::lock_guard<std::mutex> g(gYearMutex);
  auto it = gYearCache.find(key);
  if (it == gYearCache.end()) it = gYearCache.emplace(key, HostZoneForYear(Year)).first;
  tz = it->second;
  return true;
}

// Shifts the origin by the 11644473600 seconds between 1601 and 1970, so 0 seconds gives
// kUnixEpochFileTime. Nanoseconds below 100 are cut off.
FILETIME UnixToFileTime(int64_t seconds, int64_t nanoseconds) {
  int64_t t = (seconds + 11644473600LL) * kTicksPerSecond + nanoseconds / 100;
  return t < 0 ? 0 : static_cast<FILETIME>(t);
}

// Before 1970 the seconds are negative while the nanoseconds still count forward: a FILETIME of 5
// gives -11644473600 and 500.
void FileTimeToUnix(FILETIME ft, int64_t& seconds, int64_t& nanoseconds) {
  int64_t t = static_cast<int64_t>(ft);
  seconds = t / kTicksPerSecond - 11644473600LL;
  nanoseconds = (t % kTicksPerSecond) * 100;
}

FILETIME GetSystemTimeAsFileTime() {
  {
    std::lock_guard<std::mutex> g(gClockMutex);
    if (gFake) return gFakeSystem;
  }
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return UnixToFileTime(ts.tv_sec, ts.tv_nsec);
}

uint64_t GetTickCount64() {
  {
    std::lock_guard<std::mutex> g(gClockMutex);
    if (gFake) return gFakeTicks;
  }
  struct timespec ts;
  // CLOCK_BOOTTIME also counts the time the machine spent suspended.
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

DWORD GetTickCount() { return static_cast<DWORD>(GetTickCount64()); }

// The fake branch adds 10000 FILETIME units per millisecond, so Sleep(250) adds 250 ticks and
// 2500000 units. The real wait happens after the lock is released, so other threads can read the
// clock meanwhile.
void Sleep(DWORD ms) {
  {
    std::lock_guard<std::mutex> g(gClockMutex);
    if (gFake) {
      gFakeTicks += ms;
      gFakeSystem += static_cast<FILETIME>(ms) * 10000;
      return;
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void UseFakeClock(FILETIME systemTimeUtc, uint64_t ticks) {
  std::lock_guard<std::mutex> g(gClockMutex);
  gFake = true;
  gFakeSystem = systemTimeUtc;
  gFakeTicks = ticks;
}

void UseRealClock() {
  std::lock_guard<std::mutex> g(gClockMutex);
  gFake = false;
}

bool FakeClockActive() {
  std::lock_guard<std::mutex> g(gClockMutex);
  return gFake;
}

void AdvanceFakeClock(uint64_t ms) {
  std::lock_guard<std::mutex> g(gClockMutex);
  gFakeTicks += ms;
  gFakeSystem += ms * 10000;
}

// The caller chooses the zone id; it is not worked out from the record's switch dates, and it
// alone decides which extra bias CurrentBias adds.
void SetTimeZone(const TIME_ZONE_INFORMATION& tz, DWORD zoneId) {
  std::lock_guard<std::mutex> g(gZoneMutex);
  gZone = tz;
  gZoneId = zoneId;
  gZoneSet = true;
}

void UseHostTimeZone() {
  std::lock_guard<std::mutex> g(gZoneMutex);
  gZoneSet = false;
}

DWORD GetTimeZoneInformation(TIME_ZONE_INFORMATION& tz) {
  std::lock_guard<std::mutex> g(gZoneMutex);
  if (gZoneSet) {
    tz = gZone;
    return gZoneId;
  }
  DWORD id;
  HostZone(tz, id);
  return id;
}

int32_t CurrentBias() {
  TIME_ZONE_INFORMATION tz;
  DWORD id = GetTimeZoneInformation(tz);
  if (id == TIME_ZONE_ID_DAYLIGHT) return tz.Bias + tz.DaylightBias;
  if (id == TIME_ZONE_ID_STANDARD) return tz.Bias + tz.StandardBias;
  return tz.Bias;
}

BOOL FileTimeToSystemTime(FILETIME ft, SYSTEMTIME& st) {
  // From this value on, the number would turn negative as a signed 64-bit integer. The year check
  // further down catches the last stretch below it; st is written only after both checks.
  if (ft >= 0x8000000000000000ULL) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  int64_t totalSec = static_cast<int64_t>(ft / kTicksPerSecond);
  int64_t rem = static_cast<int64_t>(ft % kTicksPerSecond);
  int64_t days = totalSec / 86400;
  int64_t secs = totalSec % 86400;
  int y, m, d;
  CivilFromDays(DaysTo1601() + days, y, m, d);
  if (y > 30827) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  st.wYear = static_cast<WORD>(y);
  st.wMonth = static_cast<WORD>(m);
  st.wDay = static_cast<WORD>(d);
  // 1601-01-01 was a Monday.
  st.wDayOfWeek = static_cast<WORD>((totalSec / 86400 + 1) % 7);
  st.wHour = static_cast<WORD>(secs / 3600);
  st.wMinute = static_cast<WORD>(secs / 60 % 60);
  st.wSecond = static_cast<WORD>(secs % 60);
  // A millisecond is 10000 units and the rest is dropped, so a remainder of 1234567 gives 123.
  st.wMilliseconds = static_cast<WORD>(rem / 10000);
  return true;
}

// The year and month are tested before DaysInMonth is asked about them. wDayOfWeek is ignored, and
// ft is untouched on failure.
BOOL SystemTimeToFileTime(const SYSTEMTIME& st, FILETIME& ft) {
  if (st.wYear < 1601 || st.wYear > 30827 || st.wMonth < 1 || st.wMonth > 12 || st.wDay < 1 ||
      st.wDay > DaysInMonth(st.wYear, st.wMonth) || st.wHour > 23 || st.wMinute > 59 || st.wSecond > 59 ||
      st.wMilliseconds > 999) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  int64_t days = DaysFromCivil(st.wYear, st.wMonth, st.wDay) - DaysTo1601();
  int64_t secs = days * 86400 + st.wHour * 3600 + st.wMinute * 60 + st.wSecond;
  ft = static_cast<FILETIME>(secs * kTicksPerSecond + st.wMilliseconds * 10000LL);
  return true;
}

// Subtracts the bias because UTC is local time plus bias: with -120 the result lies two hours
// later. A result before 1601 is refused.
BOOL FileTimeToLocalFileTime(FILETIME utc, FILETIME& local) {
  int64_t v = static_cast<int64_t>(utc) - static_cast<int64_t>(CurrentBias()) * 60 * kTicksPerSecond;
  if (v < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  local = static_cast<FILETIME>(v);
  return true;
}

BOOL LocalFileTimeToFileTime(FILETIME local, FILETIME& utc) {
  int64_t v = static_cast<int64_t>(local) + static_cast<int64_t>(CurrentBias()) * 60 * kTicksPerSecond;
  if (v < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  utc = static_cast<FILETIME>(v);
  return true;
}

void GetSystemTime(SYSTEMTIME& st) { FileTimeToSystemTime(GetSystemTimeAsFileTime(), st); }

// Falls back to 1601-01-01 00:00 when the shifted time cannot be represented.
void GetLocalTime(SYSTEMTIME& st) {
  FILETIME local;
  if (!FileTimeToLocalFileTime(GetSystemTimeAsFileTime(), local)) local = 0;
  FileTimeToSystemTime(local, st);
}

// 2024-03-31 packs to 44 << 9 | 3 << 5 | 31 = 0x587F, and 13:45:31 to 0x6DAF, which reads back as
// 13:45:30 because seconds are stored halved.
BOOL FileTimeToDosDateTime(FILETIME ft, WORD& dosDate, WORD& dosTime) {
  SYSTEMTIME st;
  if (!FileTimeToSystemTime(ft, st) || st.wYear < 1980 || st.wYear > 2107) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  dosDate = static_cast<WORD>(((st.wYear - 1980) << 9) | (st.wMonth << 5) | st.wDay);
  dosTime = static_cast<WORD>((st.wHour << 11) | (st.wMinute << 5) | (st.wSecond / 2));
  return true;
}

// The bit fields can hold impossible values, such as month 0 or 15 and second 62;
// SystemTimeToFileTime rejects them, so a date of 0 fails.
BOOL DosDateTimeToFileTime(WORD dosDate, WORD dosTime, FILETIME& ft) {
  SYSTEMTIME st;
  st.wYear = static_cast<WORD>(1980 + (dosDate >> 9));
  st.wMonth = static_cast<WORD>((dosDate >> 5) & 0x0F);
  st.wDay = static_cast<WORD>(dosDate & 0x1F);
  st.wHour = static_cast<WORD>(dosTime >> 11);
  st.wMinute = static_cast<WORD>((dosTime >> 5) & 0x3F);
  st.wSecond = static_cast<WORD>((dosTime & 0x1F) * 2);
  return SystemTimeToFileTime(st, ft);
}

}  // namespace qz::platform
