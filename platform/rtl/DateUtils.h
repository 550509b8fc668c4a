// Date-time texts and clock readings of the run-time library: the current
// local date-time, conversions between TDateTime, SYSTEMTIME and DOS file
// dates, and FormatDateTime with the English (United States) defaults.
//
// FormatDateTime specifiers (letters in either case): c, d, dd, ddd, dddd,
// ddddd, dddddd, e, ee, g, gg, m, mm, mmm, mmmm (minutes right after h or
// hh), yy, yyyy, h, hh, n, nn, s, ss, z, zzz, t, tt, am/pm, a/p, ampm, "/"
// (DateSeparator), ":" (TimeSeparator); text in single or double quotes is
// copied; anything else is copied as it stands. An empty format means "c".
#pragma once

#include <cstdint>
#include <string>

#include "platform/rtl/SysUtils.h"
#include "platform/win/Clock.h"

namespace qz::platform {

extern char DateSeparator;
extern char TimeSeparator;
// The locale's formats and texts, changeable through the references.
std::string& ShortDateFormat();  // "m/d/yyyy"
std::string& LongDateFormat();   // "dddd, mmmm d, yyyy"
std::string& ShortTimeFormat();  // "h:nn AMPM"
std::string& LongTimeFormat();   // "h:nn:ss AMPM"
std::string& TimeAMString();     // "AM"
std::string& TimePMString();     // "PM"

// The current local date and time (through the stand-in clock and zone).
TDateTime Now();
// Today's local date at midnight.
TDateTime Date();

TDateTime SystemTimeToDateTime(const SYSTEMTIME& st);
void DateTimeToSystemTime(TDateTime dt, SYSTEMTIME& st);

// A DOS date-time (date in the high word) to TDateTime; raises EConvertError
// when its fields are not a valid date and time.
TDateTime FileDateToDateTime(int32_t fileDate);
// 0 when the date lies outside 1980 .. 2107.
int32_t DateTimeToFileDate(TDateTime dt);

std::string FormatDateTime(const std::string& format, TDateTime dt);

}  // namespace qz::platform
