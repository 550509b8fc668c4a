// Time as Windows gives it: the system time (UTC) as a FILETIME, the local
// time through the current time-zone record, millisecond tick counts, Sleep,
// and the conversions between FILETIME, SYSTEMTIME and DOS date-times.
//
// Tests replace the real clock: UseFakeClock freezes the system time and the
// tick count at given values; they move only through AdvanceFakeClock and
// through Sleep, which then returns at once after advancing them. The time
// zone is the host's until SetTimeZone installs a record.
#pragma once

#include <cstdint>
#include <string>

#include "platform/win/WinTypes.h"

namespace qz::platform {

// 100-nanosecond intervals since 1601-01-01 00:00 (UTC or local by context).
using FILETIME = uint64_t;
// FILETIME of 1970-01-01 00:00.
constexpr FILETIME kUnixEpochFileTime = 116444736000000000ULL;

struct SYSTEMTIME {
  WORD wYear = 0;
  WORD wMonth = 0;
  WORD wDayOfWeek = 0;  // 0 = Sunday
  WORD wDay = 0;
  WORD wHour = 0;
  WORD wMinute = 0;
  WORD wSecond = 0;
  WORD wMilliseconds = 0;
};

// The time-zone record: UTC = local time + Bias (+ StandardBias or
// DaylightBias, by the zone id in force), all in minutes.
struct TIME_ZONE_INFORMATION {
  int32_t Bias = 0;
  std::u16string StandardName;
  SYSTEMTIME StandardDate;
  int32_t StandardBias = 0;
  std::u16string DaylightName;
  SYSTEMTIME DaylightDate;
  int32_t DaylightBias = 0;
};
constexpr DWORD TIME_ZONE_ID_UNKNOWN = 0;
constexpr DWORD TIME_ZONE_ID_STANDARD = 1;
constexpr DWORD TIME_ZONE_ID_DAYLIGHT = 2;

// ---- clock ------------------------------------------------------------------
FILETIME GetSystemTimeAsFileTime();
void GetSystemTime(SYSTEMTIME& st);
// The current local time (system time moved by the current bias).
void GetLocalTime(SYSTEMTIME& st);
// Fills `tz`; the result is the zone id in force (TIME_ZONE_ID_...).
DWORD GetTimeZoneInformation(TIME_ZONE_INFORMATION& tz);
// Minutes to add to local time to get UTC, as now in force.
int32_t CurrentBias();
// The zone record that holds for Year: an installed record as it stands (its
// rule serves every year); for the host's zone, that year's standard and
// daylight biases and switch days (day-in-month form: wDay 1..5 = N-th
// wDayOfWeek of wMonth, wHour:wMinute the local time of the switch), read
// from the C library's rules. Both dates have wMonth 0 when the year has no
// daylight saving. False only for a year outside 1601..30827.
BOOL GetTimeZoneInformationForYear(WORD Year, TIME_ZONE_INFORMATION& tz);

// Milliseconds since system start: 32 bits (wraps after 49.7 days) and 64 bits.
DWORD GetTickCount();
uint64_t GetTickCount64();
// Waits `ms` milliseconds (with the fake clock: advances it and returns).
void Sleep(DWORD ms);

// ---- test controls -------------------------------------------------------------
void UseFakeClock(FILETIME systemTimeUtc, uint64_t ticks);
void UseRealClock();
bool FakeClockActive();
void AdvanceFakeClock(uint64_t ms);
void SetTimeZone(const TIME_ZONE_INFORMATION& tz, DWORD zoneId);
void UseHostTimeZone();

// ---- conversions -------------------------------------------------------------
// False (ERROR_INVALID_PARAMETER) for a FILETIME beyond year 30827.
BOOL FileTimeToSystemTime(FILETIME ft, SYSTEMTIME& st);
// False (ERROR_INVALID_PARAMETER) for fields out of range (year 1601..30827).
BOOL SystemTimeToFileTime(const SYSTEMTIME& st, FILETIME& ft);
// By the bias now in force, as Windows does (not the bias of that date).
BOOL FileTimeToLocalFileTime(FILETIME utc, FILETIME& local);
BOOL LocalFileTimeToFileTime(FILETIME local, FILETIME& utc);
// DOS date (bits 9-15 year - 1980, 5-8 month, 0-4 day) and time (11-15 hour,
// 5-10 minute, 0-4 seconds / 2). False (ERROR_INVALID_PARAMETER) outside
// 1980-01-01 .. 2107-12-31 or for fields out of range.
BOOL FileTimeToDosDateTime(FILETIME ft, WORD& dosDate, WORD& dosTime);
BOOL DosDateTimeToFileTime(WORD dosDate, WORD dosTime, FILETIME& ft);

// FILETIME of a Unix time (seconds and nanoseconds since 1970); 0 before 1601.
FILETIME UnixToFileTime(int64_t seconds, int64_t nanoseconds);
// Unix seconds and nanoseconds of a FILETIME.
void FileTimeToUnix(FILETIME ft, int64_t& seconds, int64_t& nanoseconds);

}  // namespace qz::platform
