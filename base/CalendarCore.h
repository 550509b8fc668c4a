// Reader of the groupware server's tabular answers: a first line of field
// names joined by "&", then one record per line (LF or CRLF) whose values,
// in the order of the names, are URL-encoded and joined by "&". The header
// line becomes a THeaderIndexList through which every reader looks fields up
// by name, without regard to letter case. The unit also holds the server
// side's calendar folder and, at start-up, seeds the random generator.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qz {

// One field of the header line: its name lower-cased and trimmed, and its
// 0-based index in the "&"-separated record line.
struct THeaderIndex {
  std::string Name;
  int32_t Position = 0;
};
using THeaderIndexList = std::vector<THeaderIndex>;

// Builds Index from the first line of Response (up to the first empty name)
// and removes that line; what is left, when not empty, ends with a line end.
// True when Index holds at least one field (False is a failed command).
bool ParseResponseHeader(std::string& Response, THeaderIndexList& Index);
// Value := the URL-decoded value ("+" is a blank) of field Name in one record
// Line, trimmed of blanks and control characters; '' when Index has no such
// name (the first of equal names wins) or Line has fewer values.
void GetResponseField(const std::string& Line, const std::string& Name, const THeaderIndexList& Index,
                      std::string& Value);

// The server's base folder (filled by the database library binding) and the
// configured calendar path (empty unless set); InitCalendarPath reads both.
extern std::string ServerBaseFolder;
extern std::string ConfiguredCalendarPath;
// The server side's calendar folder, ending in "/"; set by InitCalendarPath.
extern std::string CalendarFolder;
// CalendarFolder := ConfiguredCalendarPath with a trailing "/" when it is
// set, else ServerBaseFolder + "calendar/".
void InitCalendarPath();

// Start-up of the unit: seeds the run-time random generator from the clock.
void InitCalendarCore();

}  // namespace qz
