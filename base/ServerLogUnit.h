// The server's log: one entry point, WriteLog, that sends a message by
// service index to up to four outputs: a daily file per service under the
// log folder (optionally buffered, optionally rolled over by size), the
// account database library's log hook, the debugger output and a syslog
// server over UDP. Which outputs are on, the levels and the folder come
// from ServerConfig. LogAPIError reports a failed system call to the
// system log (service 12, "e").
//
// Service indexes and their targets (a file-name prefix or a subfolder of
// the log folder): 0 "s", 1 "p", 2 "m", 3 "c", 4 "antivirus/", 5 "i",
// 6 "im/", 7 "g", 8 "f", 9 "antispam/", 10 "sip/", 11 "maintenance/",
// 12 "e", 13 "reports/", 14 "webmail/", 15 "syncml/", 16 "im-presence/",
// 17 "webdav/", 20 "queue/", 21 "sms/", 22 "ldap/", 24 "syncmlpush/";
// 18, 19, 23 and indexes above 24 have none and write no file. A file is
// target + "yyyymmdd" + ".log", with rollover on "-NN" before ".log".
// Lines end with CR LF.
//
// Every output runs under global lock 7 (the locks of GlobalLockUnit must
// exist for several threads to log). Nothing here raises: a failed output
// ends the outputs of that call. A buffer whose file cannot be written is
// kept (up to LogBufferLimit bytes, oldest lines dropped beyond) and goes
// out with a later write; DoneServerLog writes every buffer out.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "base/StringUnit.h"
#include "platform/rtl/SysUtils.h"

namespace qz {

using platform::TDateTime;

// Number of service indexes with log state (0..24).
constexpr int32_t kLogServiceCount = 25;
// Most bytes a buffer keeps while its file cannot be written.
constexpr size_t LogBufferLimit = 1024 * 1024;

// The log state of one service.
struct TLogData {
  TDateTime Day = 0;    // the whole day of the last line handled
  int32_t Counter = 0;  // the current rollover index
  std::string Buffer;   // waiting lines, each ending with CR LF
};

// Logging of failed system calls (LogAPIError); on from the start.
extern std::atomic<bool> APIErrorLog;

// Target := the service's target (with the log folder in front unless
// NoPath; not touched when CheckEnabled and the result is False; at most
// 255 characters). True when the service writes a message of Level: by its
// level setting, its on/off switch, always (12-15, 17 and the indexes
// without a target) or never (6, 16). Without a target Target stays as
// passed.
bool GetLogTarget(uint8_t Service, TShortString& Target, uint8_t Level, bool CheckEnabled, bool NoPath);

// Logs Text for Account through Service's outputs when the service admits
// Level; an empty Account writes nothing unless Flush. Flush only writes out
// what is buffered. Unless WholeText only the text's first line is logged.
// A ThreadId of 0 writes the service's buffer at once.
void WriteLog(uint32_t ThreadId, uint8_t Service, const TShortString& Account, const TShortString& Text,
              uint8_t Level, bool Flush = false, bool WholeText = false);

// The log line: Account padded to 15, " [", ThreadId in hexadecimal (even
// digit count, at least 4), "] ", the time in the configured format, " ",
// the text (its first line unless WholeText); cut to 255. Time := now (local).
TShortString FormatLogLine(uint32_t ThreadId, const TShortString& Account, const TShortString& Text,
                           bool WholeText, TDateTime& Time);

// Logs "<program> function FunctionName('Arguments') error <code> : <text>"
// to service 12 as "SYSTEM" while APIErrorLog is on. ErrorCode 0 takes the
// calling thread's last error; NoQuotes leaves out the quotes.
void LogAPIError(const TShortString& FunctionName, const TShortString& Arguments, bool NoQuotes,
                 int32_t ErrorCode);

// Start-up: empties the log state, attaches WriteLog to StructureWriteLog
// and LogAPIError to the database library's slot.
void InitServerLog();
// Shut-down: writes out every buffer, empties the state and detaches both.
void DoneServerLog();

// A copy of a service's state (an empty one outside 0..24), for tests.
TLogData GetLogData(uint8_t Service);

}  // namespace qz
