// The Windows event log, recorded: every reported event is appended as one
// line to QZ_ROOT/EventLog/Application.log, so tests read what this process
// and the programs it started wrote. A line holds the event type, category,
// id, source name and the strings joined by "|", tab-separated, with "\",
// tab, line breaks and "|" escaped as \\ \t \n \r \p.
#pragma once

#include <string>
#include <vector>

#include "platform/win/Handles.h"
#include "platform/win/WinTypes.h"

namespace qz::platform {

constexpr WORD EVENTLOG_SUCCESS = 0x0000;
constexpr WORD EVENTLOG_ERROR_TYPE = 0x0001;
constexpr WORD EVENTLOG_WARNING_TYPE = 0x0002;
constexpr WORD EVENTLOG_INFORMATION_TYPE = 0x0004;

// An event source handle (closed with DeregisterEventSource); the server
// name must be empty (the local machine), else 0 with ERROR_INVALID_PARAMETER.
HANDLE RegisterEventSource(const std::string& serverName, const std::string& sourceName);
BOOL DeregisterEventSource(HANDLE source);
// Appends the event; False (ERROR_INVALID_HANDLE) for a handle that is not an
// event source, or with the file error when the log cannot be written.
BOOL ReportEvent(HANDLE source, WORD type, WORD category, DWORD eventId, const std::vector<std::string>& strings);

// ---- for tests ---------------------------------------------------------------------------------
struct TEventLogRecord {
  WORD EventType = 0;
  WORD Category = 0;
  DWORD EventID = 0;
  std::string Source;
  std::vector<std::string> Strings;
};
// Every recorded event under the current root, oldest first.
std::vector<TEventLogRecord> ReadEventLog();
void ClearEventLog();
// Event sources registered and not yet deregistered in this process.
int OpenEventSourceCount();

}  // namespace qz::platform
