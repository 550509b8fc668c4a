/*
 * Splits the server's tabular answers into a field index and record lines, then picks single
 * values out of a record by field name. ParseResponseHeader must run first: it cuts the header
 * line off the response and fills the index by which GetResponseField counts separators. The
 * folder strings are plain globals without a lock, and InitCalendarPath has to run after the two
 * it reads are set.
 */
#include "base/CalendarCore.h"

#include <cstdlib>
#include <ctime>

#include "base/MimeUnit.h"
#include "platform/rtl/Classes.h"

namespace qz {

namespace {

// The unsigned cast keeps bytes from 128 up, such as UTF-8, from counting as negative and being
// trimmed.
std::string TrimCtl(const std::string& s, size_t b, size_t e) {  // bytes 0..32 off both ends of s[b,e)
  while (b < e && static_cast<unsigned char>(s[b]) <= 32) ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= 32) --e;
  return s.substr(b, e - b);
}

}  // namespace

std::string ServerBaseFolder;
std::string ConfiguredCalendarPath;
std::string CalendarFolder;

bool ParseResponseHeader(std::string& Response, THeaderIndexList& Index) {
  Index.clear();
  const size_t lf = Response.find('\n');
  // The added "&" ends the last name too: "UID&Name" becomes "UID&Name&" and gives uid at 0 and
  // name at 1. An empty header gives no entry.
  std::string names = TrimCtl(Response, 0, lf == std::string::npos ? Response.size() : lf) + "&";
  size_t pos = 0;
  for (;;) {
    const size_t amp = names.find('&', pos);
    if (amp == std::string::npos) break;
    const std::string name = TrimCtl(names, pos, amp);
    pos = amp + 1;
    if (name.empty()) break;
    Index.push_back({platform::LowerCase(name), static_cast<int32_t>(Index.size())});
  }
  if (lf == std::string::npos)
    Response.clear();
  else
    Response.erase(0, lf + 1);
  if (!Response.empty() && Response.back() != '\n') Response += "\r\n";
  return !Index.empty();
}

void GetResponseField(const std::string& Line, const std::string& Name, const THeaderIndexList& Index,
                      std::string& Value) {
  Value.clear();
  const std::string name = platform::LowerCase(Name);
  for (const THeaderIndex& entry : Index) {
    if (entry.Name != name) continue;
    size_t start = 0;
    for (int32_t k = 0; k < entry.Position; ++k) {
      const size_t amp = Line.find('&', start);
      if (amp == std::string::npos) return;  // fewer values than names
      start = amp + 1;
    }
    size_t end = Line.find('&', start);
    if (end == std::string::npos) end = Line.size();
    // Splitting and trimming come before decoding, so an encoded "&" or blank inside a value
    // survives.
    Value = URLDecodeText(TrimCtl(Line, start, end), false);
    return;
  }
}

void InitCalendarPath() {
  if (!ConfiguredCalendarPath.empty()) {
    CalendarFolder = ConfiguredCalendarPath;
    if (CalendarFolder.back() != '/') CalendarFolder += '/';
  } else {
    // The base folder is joined as it is, so it needs its own trailing "/".
    CalendarFolder = ServerBaseFolder + "calendar/";
  }
}

void InitCalendarCore() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  std::srand(static_cast<unsigned>(now.tv_sec) ^ static_cast<unsigned>(now.tv_nsec));
}

}  // namespace qz
