// Test control of the stand-in clock and time zone (platform/win/Clock.h): a
// SYSTEMTIME from its fields, and guards that freeze the clock or fix the
// zone for one test and give back the real clock and the host's zone when
// they go, also when an assertion ends the test early.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "platform/win/Clock.h"

namespace qz::test {

inline platform::SYSTEMTIME SystemTime(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                                       int milliseconds = 0) {
  platform::SYSTEMTIME st;
  st.wYear = static_cast<platform::WORD>(year);
  st.wMonth = static_cast<platform::WORD>(month);
  st.wDay = static_cast<platform::WORD>(day);
  st.wHour = static_cast<platform::WORD>(hour);
  st.wMinute = static_cast<platform::WORD>(minute);
  st.wSecond = static_cast<platform::WORD>(second);
  st.wMilliseconds = static_cast<platform::WORD>(milliseconds);
  return st;
}

// The clock stands at the UTC time `utc` with the tick count at `ticks`; it
// moves only through AdvanceFakeClock and Sleep.
class FakeClock {
 public:
  explicit FakeClock(platform::FILETIME utc, uint64_t ticks = 0) { platform::UseFakeClock(utc, ticks); }
  // A SYSTEMTIME with fields out of range fails the test (the clock then stands at 1601).
  explicit FakeClock(const platform::SYSTEMTIME& utc, uint64_t ticks = 0) {
    platform::FILETIME ft = 0;
    if (!platform::SystemTimeToFileTime(utc, ft)) ADD_FAILURE() << "no valid date-time for the fake clock";
    platform::UseFakeClock(ft, ticks);
  }
  ~FakeClock() { platform::UseRealClock(); }
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;
};

// The zone is `bias` minutes (UTC = local time + bias) without daylight saving.
class FixedTimeZone {
 public:
  explicit FixedTimeZone(int32_t bias) {
    platform::TIME_ZONE_INFORMATION tz;
    tz.Bias = bias;
    platform::SetTimeZone(tz, platform::TIME_ZONE_ID_UNKNOWN);
  }
  ~FixedTimeZone() { platform::UseHostTimeZone(); }
  FixedTimeZone(const FixedTimeZone&) = delete;
  FixedTimeZone& operator=(const FixedTimeZone&) = delete;
};

}  // namespace qz::test
