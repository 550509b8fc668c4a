// The mail-date side of the library: English month and day names, the local
// time-zone bias of a given day, the zone text of a sign and four digits, and
// RFC 822 date texts; the normalisation of charset names; and small routines
// on URL and header text (a keyword's value line, folding of long header
// lines, "../" segments in URL paths, link extraction, query parameters).
//
// The local zone is the time-zone record of the platform (the host's zone,
// year by year, or a record installed for tests), and every bias and zone
// text is that of the date it is asked for, so dates on either side of a
// daylight-saving change get their own offsets, for northern and southern
// rules alike. Bias follows the Windows convention: minutes to add to local
// time to get UTC (east of Greenwich is negative). Nothing here raises.
#pragma once

#include <cstdint>
#include <string>

#include "base/StringUnit.h"
#include "platform/rtl/SysUtils.h"
#include "platform/win/Clock.h"

namespace qz {

// A calendar date and time of day: the Windows record (wDayOfWeek is
// 0 = Sunday .. 6 = Saturday).
using TSystemTime = platform::SYSTEMTIME;

extern const char* const MonthNames[12];  // "Jan" .. "Dec"
extern const char* const DayNames[7];     // "Sun" .. "Sat"

// 1..12 for a month abbreviation in any letter case; 1 for anything else.
int32_t MonthFromName(const TShortString& Name);
// Day of the month of the N-th (1-based) WeekDay (0 = Sunday) of the month;
// the last one when the month has fewer than N (so N = 5 means "last").
// 0 for a month outside 1..12.
int32_t NthWeekdayOfMonth(uint16_t Year, uint16_t Month, uint16_t WeekDay, uint16_t N);

// The local bias in minutes on the day of the DOS date-time DosDate (date in
// the high word), by the daylight-saving rule of the zone record of its year:
// Bias + StandardBias or + DaylightBias; a switch day counts whole with its
// new state. Without a rule, the state in force now picks the bias. DosDate 0
// (or one that holds no valid date): the bias in force now.
int32_t GetTimeZoneBias(int32_t DosDate);
// GetTimeZoneBias as a fraction of a day (bias / 1440).
platform::TDateTime TimeZoneBiasAsDate(int32_t DosDate);
// The current offset as sign and four digits: "+0100" for a bias of -60,
// "-0500" for 300, "+0000" for UTC.
TShortString TimeZoneText();

// "Tue, 05 Mar 2024 07:08:09 +0100". An empty Zone means the local zone of
// that date and time (switching at the rule's local switch time). With NoZone the zone and the blank before it go.
TShortString FormatRFC822Date(const TSystemTime& Time, bool NoZone, const TShortString& Zone);
// Now: with UTC, the UTC time and the zone "GMT" (NoZone then ignored);
// otherwise the local time with its zone, or without a zone.
TShortString RFC822DateNow(bool NoZone, bool UTC);
// The given local date-time (day of week computed) with its local zone.
TShortString DateTimeToRFC822(bool NoZone, platform::TDateTime DateTime);

// Lower-cased, without "-", "_" and blanks: "ISO-8859-1" -> "iso88591".
std::string NormalizeCharsetName(const std::string& Name);
// True for "usascii", "ibm852", "xunknown" and names starting with "iso8859",
// "windows", "utf", "ucs", "cp125" or "iso10646" (names as normalised).
bool IsKnownCharset(const std::string& NormalizedName);

// The text from the last character of Keyword (found case-insensitively) up
// to and including the next LF, trimmed; '' when the keyword is missing or
// no LF follows. Keywords are passed with a trailing blank ("Location: ").
std::string GetLineValue(const std::string& Text, const TShortString& Keyword);
// Folds Line at blanks at or after every Width characters: the blank becomes
// FoldChar at the start of a new line (CRLF inserted before it). Nothing when
// the line is not longer than Width, or Width is not positive.
void FoldLongLine(std::string& Line, char FoldChar, int32_t Width);
// Path with its ".." segments applied: "/a/b/../c" -> "/a/c".
TShortString ResolveDotSegments(const TShortString& Path);
// The link that starts with Prefix ('' means "http://") at Position (1-based;
// 0 = the first occurrence of Prefix in the lower-cased Text), URL-decoded.
// FullLink: up to LF, blank, '"' or '<'; otherwise only scheme and host (up to
// blank, '"' or '/'). '' when the prefix is absent or nothing follows it.
std::string ExtractLinkAt(const std::string& Text, const TShortString& Prefix, int32_t Position, bool FullLink);
// Every "https://", "http://", "ftp://" and "mailto:" link, one per CRLF-ended
// line; without any, the scheme and host of a "www" line ('' when none).
std::string ExtractLinks(const std::string& Text);
// The URL-decoded value of Name in a query "a=1&b=2" ('+' is a blank); the
// name counts only at the start of Query or right after "&". '' when absent.
std::string GetURLParam(const std::string& Name, const std::string& Query);

}  // namespace qz
