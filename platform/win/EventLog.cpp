/*
 * Keeps an application event log as a text file with one line per event. A source is a handle
 * object carrying just a name; ReportEvent looks it up, escapes the texts and appends type,
 * category, id, source and strings, separated by tabs. ReadEventLog reverses this in two stages,
 * first cutting the line into raw fields and then unescaping each of them.
 */
#include "platform/win/EventLog.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <sstream>

#include "platform/win/KnownFolders.h"

namespace qz::platform {

namespace {

std::atomic<int> gOpenSources{0};

class TEventSource : public THandleObject {
 public:
  explicit TEventSource(std::string name) : Name(std::move(name)) { ++gOpenSources; }
  ~TEventSource() override { --gOpenSources; }
  std::string Name;
};

std::string LogFolder() { return QZRoot() + "/EventLog"; }
std::string LogFile() { return LogFolder() + "/Application.log"; }

// Keeps tabs, line breaks and '|' out of the stored text, since they separate fields, records and
// strings. The strings "a|b" and "c" are stored as a\pb|c.
std::string Escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '|': out += "\\p"; break;
      default: out += c;
    }
  }
  return out;
}

// Splits at unescaped `sep` and undoes the escapes of each field.
std::vector<std::string> SplitUnescape(const std::string& s, char sep) {
  std::vector<std::string> fields(1);
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == sep) {
      fields.emplace_back();
    } else if (c == '\\' && i + 1 < s.size()) {
      char n = s[++i];
      fields.back() += n == 't' ? '\t' : n == 'n' ? '\n' : n == 'r' ? '\r' : n == 'p' ? '|' : n;
    } else {
      fields.back() += c;
    }
  }
  return fields;
}

// Escaped fields: split the line at tabs first (tabs inside fields are escaped).
std::vector<std::string> SplitRaw(const std::string& s, char sep) {
  std::vector<std::string> fields(1);
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      fields.back() += s[i];
      fields.back() += s[++i];
    } else if (s[i] == sep) {
      fields.emplace_back();
    } else {
      fields.back() += s[i];
    }
  }
  return fields;
}

}  // namespace

HANDLE RegisterEventSource(const std::string& serverName, const std::string& sourceName) {
  // Only the local log exists, so a server name is refused.
  if (!serverName.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return RegisterHandle(std::make_shared<TEventSource>(sourceName));
}

BOOL DeregisterEventSource(HANDLE source) {
  // The type check keeps this call from closing a handle of another kind.
  if (!HandleAs<TEventSource>(source)) return false;
  return CloseHandle(source);
}

BOOL ReportEvent(HANDLE source, WORD type, WORD category, DWORD eventId, const std::vector<std::string>& strings) {
  auto src = HandleAs<TEventSource>(source);
  if (!src) return false;
  std::string joined;
  for (size_t i = 0; i < strings.size(); ++i) {
    if (i) joined += '|';
    joined += Escape(strings[i]);
  }
  std::string line = std::to_string(type) + "\t" + std::to_string(category) + "\t" + std::to_string(eventId) +
                     "\t" + Escape(src->Name) + "\t" + joined + "\n";
  // Runs on every report, as the folder may not exist yet; if it cannot be made, the open below
  // fails and reports the error.
  ForceFolders(LogFolder());
  int fd = open(LogFile().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    SetLastError(ErrnoToWin32(errno));
    return false;
  }
  // One write of the whole line under the file lock: lines of several
  // processes never interleave.
  while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  ssize_t n = write(fd, line.data(), line.size());
  // Saved at once, because flock and close may overwrite errno.
  int err = errno;
  flock(fd, LOCK_UN);
  close(fd);
  if (n != static_cast<ssize_t>(line.size())) {
    // A short write sets no errno, so it is reported as a full disk.
    SetLastError(n < 0 ? ErrnoToWin32(err) : ERROR_DISK_FULL);
    return false;
  }
  return true;
}

std::vector<TEventLogRecord> ReadEventLog() {
  std::vector<TEventLogRecord> records;
  std::ifstream in(LogFile(), std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    auto fields = SplitRaw(line, '\t');
    // Damaged lines are skipped, here by field count and below when a number does not parse; the
    // records around them are still returned. A file that cannot be opened gives an empty list.
    if (fields.size() != 5) continue;
    TEventLogRecord r;
    try {
      r.EventType = static_cast<WORD>(std::stoul(fields[0]));
      r.Category = static_cast<WORD>(std::stoul(fields[1]));
      r.EventID = static_cast<DWORD>(std::stoul(fields[2]));
    } catch (const std::exception&) {
      continue;
    }
    r.Source = SplitUnescape(fields[3], '\t')[0];
    r.Strings = SplitUnescape(fields[4], '|');
    records.push_back(std::move(r));
  }
  return records;
}

// The next ReportEvent creates the file again.
void ClearEventLog() { unlink(LogFile().c_str()); }

int OpenEventSourceCount() { return gOpenSources.load(); }

}  // namespace qz::platform
