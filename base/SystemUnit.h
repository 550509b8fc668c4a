// Process-level helpers: whole files to and from strings, folder paths and
// recursive folder creation, version texts, starting programs (optionally as
// another user, optionally capturing their output), the host and registrable
// domain of a URL, the temporary and system folders, Julian day numbers (the
// date format of the groupware wire), Unix time, command-line switches and a
// bandwidth throttle for sockets.
//
// Paths are native: the delimiter is "/", a path is absolute when it starts
// with "/", and folder walks stop at "/".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/StringUnit.h"
#include "platform/rtl/SysUtils.h"

namespace qz {

using platform::TDateTime;

// True when the platform is of the NT family; set by InitSystemUnit.
extern bool IsNT;

// Send or receive throttle of a socket.
struct TRateLimit {
  uint32_t BytesPerSecond = 0;  // 0 = no limit
  uint64_t NextTick = 0;        // 64-bit tick count before which the next transfer must not start
};

// Start-up of the unit: sets IsNT. The run-time's other start-up settings
// need no call here: its text line break is always CRLF (TStringList), and
// its memory manager is always safe for threads.
void InitSystemUnit();

// ---- files as strings --------------------------------------------------------------
// The whole file; '' for an empty name or when it cannot be opened. With
// DeleteAfter the file is deleted (ANSI call) after a successful read.
// Raises EInOutError when reading fails after a successful open.
std::string LoadFileText(const std::string& FileName, bool DeleteAfter, bool UTF8);
// Writes Text as the whole file (or appends it with Append), creating the
// missing folders of its path when needed. With DeleteIfEmpty and an empty
// Text the file is deleted instead (the result is the delete's success).
// False for an empty name or when the file cannot be opened; raises
// EInOutError when writing fails after a successful open.
bool SaveFileText(const std::string& Text, const std::string& FileName, bool DeleteIfEmpty, bool Append, bool UTF8);

// ---- paths and folders ----------------------------------------------------------------
// With SlashToBackslash every "/" becomes "\". A path that does not end in
// "/" or "\" gets a delimiter ("\" when the path holds "\" and no "/", as
// after SlashToBackslash; else "/"); unless WithTrailing the last character
// is then removed. '' stays ''.
std::string NormalizePath(const std::string& Path, bool WithTrailing, bool SlashToBackslash);
// True when the path starts with "/".
bool IsAbsolutePath(const TShortString& Path);
// True when the folder exists at the end (created with its parents if needed).
bool ForceDirs(const TShortString& Dir, bool UTF8);
// Creates Dir and its missing parents; failures show in ForceDirs' final test.
void ForceDirsRec(const TShortString& Dir, bool UTF8);
// Kind 0 the temporary folder, 1 the Windows folder, 2 the system folder,
// always ending in "/". With Wide the wide call is used (result in UTF-8),
// else the ANSI call (result trimmed). An empty result falls back to the
// running executable's folder unless NoFallback.
TShortString GetSpecialDir(uint8_t Kind, bool NoFallback, bool Wide);
TShortString GetTempDir(bool NoFallback, bool Wide);
TShortString GetSystemDir(bool NoFallback, bool Wide);

// ---- versions --------------------------------------------------------------------------
// 'a.b.c-d' -> a*1000000 + b*10000 + c*100 + d; missing parts count 0.
int32_t VersionToNumber(const TShortString& Version);
// True when version A is at least B (see the unit's source for Full).
bool CompareVersions(const TShortString& A, const TShortString& B, bool Full);

// ---- starting programs ---------------------------------------------------------------------
// A CommandLine of the form "command|user;domain;password" runs as that
// account when it can be logged on (batch logon), else as the calling user.
// Without NoWait: waits up to Timeout ms (INFINITE = 0xFFFFFFFF for no
// limit); True with ExitCode when the program ended, False with ExitCode -1
// when it was ended on time-out. With NoWait: True when the program started.
// False when it did not start.
bool RunProgram(const std::string& CommandLine, int32_t& ExitCode, uint16_t ShowWindow, uint32_t Timeout,
                bool NoWait);
// Runs the command with its standard output and error joined into Output
// (no standard input), by the account rule of RunProgram. True when it ran
// to its end (ExitCode set); False when it did not start or when Timeout ms
// passed first (the program is then ended; Output keeps what it wrote).
bool RunProgramOutput(const std::string& CommandLine, uint32_t& ExitCode, uint16_t ShowWindow, std::string& Output,
                      uint32_t Timeout);

// What RunProgramArgs reports of one run.
struct TProgramRun {
  bool Started = false;    // the program started
  bool TimedOut = false;   // the time limit came first; the group was ended
  bool OutputCut = false;  // the output reached its cap; the group was ended
  uint32_t ExitCode = 0;   // the program's exit code when it ended by itself
  int Signal = 0;          // the signal that ended it (ExitCode then 128 + Signal); 0 for an exit
  std::string Output;      // standard output and error, at most MaxOutput bytes
};
// Runs Args[0] (looked up on PATH without a "/") with Args[1..] passed as
// they are, never through a shell, in a process group of its own; as the
// account RunAs ("user;domain;password", '' for none) when that can be
// logged on (batch logon), else as the calling user. With CaptureOutput its
// standard output and error go to Run.Output (no standard input), and the
// run lasts until every writer closed the pipe; without, it has no standard
// handles and the run lasts until the program ends. At Timeout ms (INFINITE
// for no limit), or once the output reaches MaxOutput bytes, the whole group
// is ended and the pipe end closed. True when the program ended by itself
// within the limit (Run.ExitCode set); False when it did not start or was
// ended.
bool RunProgramArgs(const std::vector<std::string>& Args, const std::string& RunAs, uint32_t Timeout,
                    bool CaptureOutput, size_t MaxOutput, TProgramRun& Run);

// ---- URLs and domains ---------------------------------------------------------------------
// Host (with port) of a URL: the text after "//" up to the next "/", user
// part removed; '' without "//".
TShortString HostFromURL(const TShortString& URL);
// Every character but "-", ".", digits and letters becomes "."; a last "-"
// after the last "." becomes "."; runs of dots become one.
std::string CleanHostChars(const std::string& Host);
// The registrable domain of a host or URL, lower-cased (two labels, three
// under the known second-level pairs); an IP literal comes back unchanged.
TShortString MainDomain(const TShortString& HostOrURL);

// ---- dates ----------------------------------------------------------------------------------
// Gregorian date of a Julian day number; 0 <-> 0; 0 for a date outside
// years 1 .. 9999.
TDateTime JulianDayToDate(int32_t JDN);
int32_t DateToJulianDay(TDateTime Date);
// Seconds since 1970-01-01 (no time-zone change), truncated toward zero;
// a date before 1899-12-30 counts its time of day forward from its day.
int64_t DateTimeToUnix(TDateTime DateTime);

// ---- miscellaneous --------------------------------------------------------------------------
// True when Text is not empty and all decimal (or, with Hex, hex) digits.
bool IsNumberText(const std::string& Text, bool Hex);
// Looks for the switch Name ("-name", "/name", "--name", "name=value")
// among the process's parameters; Value is the part after "=" or the next
// parameter. False with Value '' when absent.
bool FindCmdSwitch(const std::string& Name, std::string& Value, bool CaseSensitive);
// Enables (or with Enable clear, disables) the privilege Name ("SeDebugPrivilege")
// in this program's own token, leaving the others as they are. False when no
// privilege of that name exists, the token cannot be opened, or the token does
// not hold the privilege.
bool SetProcessPrivilege(const std::string& Name, bool Enable);
// The system's millisecond tick count (32 bits, wraps).
uint32_t GetTicks();
// After a transfer of Bytes: waits until Rate.NextTick, then schedules the
// next start Bytes / BytesPerSecond seconds ahead. Nothing without a limit.
void Throttle(int32_t Bytes, TRateLimit& Rate);

}  // namespace qz
