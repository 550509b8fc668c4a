/*
 * System helpers: whole files read and written as strings, folder creation, version comparison,
 * child processes with time limits, host and domain extraction, day-number conversion,
 * command-line switches and pacing by bytes per second. In the file routines a failed opening is
 * fetched with IOResult, while a failed transfer arrives as an exception that is passed on after
 * the file was closed. The program starters can log on another account first, and they release the
 * handles they opened on each way out. Apart from IsNT the routines keep no state between calls;
 * pacing state lives in the caller's TRateLimit.
 */
#include "base/SystemUnit.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>

#include "base/FileUnit.h"
#include "base/NumberUnit.h"
#include "platform/rtl/Classes.h"
#include "platform/win/Clock.h"
#include "platform/win/CodePage.h"
#include "platform/win/KnownFolders.h"
#include "platform/win/ProcessTable.h"
#include "platform/win/Processes.h"
#include "platform/win/Security.h"

namespace qz {

namespace pf = qz::platform;

bool IsNT = false;

// Must run before IsNT is read, which is False until then.
void InitSystemUnit() { IsNT = pf::GetVersionPlatformId() == pf::VER_PLATFORM_WIN32_NT; }

namespace {

// The folder part of a file name, without its last "/"; '' when none.
std::string FolderOf(const std::string& FileName) {
  size_t p = FileName.find_last_of('/');
  if (p == std::string::npos) return "";
  // A slash at the very start is the root itself: "/a" gives "/", while "/a/b" gives "/a".
  return p == 0 ? "/" : FileName.substr(0, p);
}

// Closes a record file that an exception interrupted; the exception goes on.
void CloseQuietly(TFileRec& F) {
  // An error while closing is swallowed, so that the caller can rethrow the one that came first.
  if (F.Mode == pf::fmClosed) return;
  try {
    pf::CloseFile(F);
  } catch (const pf::Exception&) {
  }
}

// The account part "user;domain;password" after the first "|" of a command
// line: logs it on as a batch logon; 0 when there is none or it is refused.
pf::HANDLE LogonAccount(const std::string& account) {
  pf::HANDLE token = 0;
  // GetToken trims each field and ends it at the next semicolon, so none of the three can contain
  // one.
  if (!pf::LogonUser(GetToken(account, 0, ';'), GetToken(account, 1, ';'), GetToken(account, 2, ';'),
                     pf::LOGON32_LOGON_BATCH, pf::LOGON32_PROVIDER_DEFAULT, token))
    return 0;
  return token;
}

// The account part is cut off CommandLine in place, which keeps the password out of the started
// command: "tool -x|joe;dom;pw" leaves "tool -x". The first bar decides, so the command cannot
// hold a bar of its own.
pf::HANDLE LogonFromCommandLine(std::string& CommandLine) {
  size_t bar = CommandLine.find('|');
  if (bar == std::string::npos) return 0;
  std::string account = CommandLine.substr(bar + 1);
  CommandLine.erase(bar);
  return LogonAccount(account);
}

// Takes over the token: it is closed here whether or not the start succeeded, so the caller must
// not use it again. Token 0 starts the program under the current account.
bool Start(pf::HANDLE token, const std::string& command, bool inherit, pf::DWORD flags, const pf::STARTUPINFO& si,
           pf::PROCESS_INFORMATION& pi) {
  bool ok = token ? pf::CreateProcessAsUser(token, command, inherit, flags, si, pi)
                  : pf::CreateProcess(command, inherit, flags, si, pi);
  if (token) pf::CloseHandle(token);
  return ok;
}

bool IsAsciiAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// inet_pton accepts only the full form of four decimal numbers; "10.1" is no address here.
bool IsIPv4(const std::string& s) {
  in_addr a;
  return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

bool IsIPv6(const std::string& s) {
  in6_addr a;
  return inet_pton(AF_INET6, s.c_str(), &a) == 1;
}

// After the exit of its output, a program gets this long to end by itself.
constexpr uint32_t kExitGraceMs = 5000;

}  // namespace

// ---- files as strings ------------------------------------------------------------------

std::string LoadFileText(const std::string& FileName, bool DeleteAfter, bool UTF8) {
  // An empty name and a file that cannot be opened give the same empty string as an empty file;
  // errors after the opening raise.
  if (FileName.empty()) return "";
  TFileRec F;
  pf::AssignFile(F, FileName);
  ResetU(F, 1, UTF8, 0);
  if (pf::IOResult() != 0) return "";
  std::string text;
  try {
    int64_t size = FileSize64(F);
    if (pf::IOResult() != 0) pf::RaiseInOutError(100);
    text.resize(static_cast<size_t>(size));
    int64_t done = 0;
    while (done < size) {
      // The transfer count is 32 bits wide, so a big file is read in pieces of at most 1 << 30
      // bytes: 2.5 GB takes three reads.
      int32_t chunk = static_cast<int32_t>(std::min<int64_t>(size - done, 1 << 30));
      pf::BlockRead(F, text.data() + done, chunk);
      done += chunk;
    }
    pf::CloseFile(F);
  } catch (...) {
    CloseQuietly(F);
    throw;
  }
  // Reached only after the whole text was read and the file closed, so a failed read leaves the
  // file in place.
  if (DeleteAfter) DeleteFileU(FileName, UTF8);
  return text;
}

bool SaveFileText(const std::string& Text, const std::string& FileName, bool DeleteIfEmpty, bool Append, bool UTF8) {
  if (FileName.empty()) return false;
  if (DeleteIfEmpty && Text.empty()) return DeleteFileU(FileName, UTF8);
  TFileRec F;
  pf::AssignFile(F, FileName);
  bool open = false;
  // When the file does not exist yet, open stays False and the text goes into a new file below.
  if (Append) {
    ResetU(F, 1, UTF8, 2);
    if (pf::IOResult() == 0) {
      open = true;
      Seek64(F, FileSize64(F));
      if (pf::IOResult() != 0) {
        CloseQuietly(F);
        pf::RaiseInOutError(101);
      }
    }
  }
  if (!open) {
    RewriteU(F, 1, UTF8);
    if (pf::IOResult() != 0) {
      // The failure may only mean a missing folder, so the folder is created and the opening tried
      // once more; the second attempt decides.
      std::string folder = FolderOf(FileName);
      if (!folder.empty()) ForceDirs(folder, UTF8);
      RewriteU(F, 1, UTF8);
    }
    open = pf::IOResult() == 0;
  }
  if (!open) return false;
  try {
    size_t done = 0;
    while (done < Text.size()) {
      int32_t chunk = static_cast<int32_t>(std::min<size_t>(Text.size() - done, 1 << 30));
      pf::BlockWrite(F, Text.data() + done, chunk);
      done += static_cast<size_t>(chunk);
    }
    // Closing belongs inside the try, so that an error at this point also reaches the caller as an
    // exception.
    pf::CloseFile(F);
  } catch (...) {
    CloseQuietly(F);
    throw;
  }
  return true;
}

// ---- paths and folders --------------------------------------------------------------------

std::string NormalizePath(const std::string& Path, bool WithTrailing, bool SlashToBackslash) {
  if (Path.empty()) return "";
  std::string p = Path;
  if (SlashToBackslash)
    for (char& c : p)
      if (c == '/') c = '\\';
  if (p.back() != '\\' && p.back() != '/') {
    // Only a path without a final separator gets one, and it follows the style in use: "C:\a" gets
    // a backslash, while "a", "/a" and a path mixing both kinds get a slash.
    bool backslashes = p.find('\\') != std::string::npos && p.find('/') == std::string::npos;
    p += backslashes ? '\\' : '/';
  }
  // The path surely ends with a separator here, and exactly one is removed: "/a" and "/a/" both
  // give "/a", and "/" becomes empty.
  if (!WithTrailing) p.pop_back();
  return p;
}

bool IsAbsolutePath(const TShortString& Path) { return !Path.empty() && Path[0] == '/'; }

// Creates missing parents before the folder itself: for "/a/b/c" with only "/a" present it first
// calls itself for "/a/b", then creates "/a/b/c". The recursion ends at an existing folder, at the
// root or at a name without a slash. Failures are not reported here; ForceDirs finds them by its
// final test.
void ForceDirsRec(const TShortString& Dir, bool UTF8) {
  std::string d = Dir;
  if (!d.empty() && d.back() == '/') d.pop_back();
  if (d.empty() || d == "/" || DirectoryExistsU(d, UTF8)) return;
  size_t p = d.find_last_of('/');
  if (p != std::string::npos) {
    std::string parent = d.substr(0, p);
    if (!parent.empty() && parent != d) ForceDirsRec(parent, UTF8);
  }
  CreateDirU(d, UTF8);
}

bool ForceDirs(const TShortString& Dir, bool UTF8) {
  if (DirectoryExistsU(Dir, UTF8)) return true;
  ForceDirsRec(Dir, UTF8);
  // The disk is asked again instead of trusting the creation calls, so a folder that another
  // process made in the meantime counts as success.
  return DirectoryExistsU(Dir, UTF8);
}

// Kind 0 is the temp folder, 1 the Windows folder and 2 the system folder; another Kind finds
// nothing and ends in the fallback, the folder of the running program. Wide results are UTF-8, the
// others are in the ANSI code page. With NoFallback an empty result stays empty, since
// NormalizePath adds no separator to it.
TShortString GetSpecialDir(uint8_t Kind, bool NoFallback, bool Wide) {
  std::string result;
  if (Wide) {
    std::u16string w;
    if (Kind == 0)
      pf::GetTempPathW(w);
    else if (Kind == 1)
      pf::GetWindowsDirectoryW(w);
    else if (Kind == 2)
      pf::GetSystemDirectoryW(w);
    result = WideTextToUTF8(w);
  } else {
    if (Kind == 0)
      pf::GetTempPathA(result);
    else if (Kind == 1)
      pf::GetWindowsDirectoryA(result);
    else if (Kind == 2)
      pf::GetSystemDirectoryA(result);
    result = Trim(result);
  }
  if (result.empty() && !NoFallback) {
    std::string exe = FolderOf(pf::GetModuleFileName());
    result = Wide ? exe : pf::WideToAnsi(pf::Utf8ToWide(exe));
  }
  return NormalizePath(result, true, false);
}

TShortString GetTempDir(bool NoFallback, bool Wide) { return GetSpecialDir(0, NoFallback, Wide); }
TShortString GetSystemDir(bool NoFallback, bool Wide) { return GetSpecialDir(2, NoFallback, Wide); }

// ---- versions ---------------------------------------------------------------------------------

int32_t VersionToNumber(const TShortString& Version) {
  // The third field may carry a build number after a hyphen: "10.2.3-4" gives 10000000 + 20000 +
  // 300 + 4 = 10020304. The order of two versions is right as long as the second and third fields
  // and the build stay below 100, since a larger value runs into the field before it.
  std::string third = GetToken(Version, 2, '.');
  int64_t n = static_cast<int64_t>(TextToNum(GetToken(Version, 0, '.'))) * 1000000 +
              static_cast<int64_t>(TextToNum(GetToken(Version, 1, '.'))) * 10000 +
              static_cast<int64_t>(TextToNum(GetToken(third, 0, '-'))) * 100 + TextToNum(GetToken(third, 1, '-'));
  return static_cast<int32_t>(n);
}

// The first blank-separated fields decide by number; with Full and equal
// numbers the second fields decide: a release (no second field) is at
// least any pre-release, and two pre-release texts compare as bytes.
bool CompareVersions(const TShortString& A, const TShortString& B, bool Full) {
  int32_t na = VersionToNumber(GetToken(A, 0, ' '));
  int32_t nb = VersionToNumber(GetToken(B, 0, ' '));
  if (na != nb || !Full) return na >= nb;
  std::string sa = GetToken(A, 1, ' '), sb = GetToken(B, 1, ' ');
  // Equal versions give True, so the result reads "A is at least B". With Full, "1.2.3" against
  // "1.2.3 beta" is True and the reverse is False.
  if (sa.empty()) return true;
  if (sb.empty()) return false;
  // Bytes decide, not numbers: "rc10" sorts below "rc9".
  return sa.compare(sb) >= 0;
}

// ---- starting programs ----------------------------------------------------------------------------

bool RunProgram(const std::string& CommandLine, int32_t& ExitCode, uint16_t ShowWindow, uint32_t Timeout,
                bool NoWait) {
  // The -1 stays when the start fails, when nobody waits and when the time runs out.
  ExitCode = -1;
  std::string command = CommandLine;
  pf::HANDLE token = LogonFromCommandLine(command);
  pf::STARTUPINFO si;
  si.UseShowWindow = true;
  si.wShowWindow = ShowWindow;
  pf::PROCESS_INFORMATION pi;
  if (!Start(token, command, false, 0, si, pi)) return false;
  bool result = true;
  if (!NoWait) {
    if (pf::WaitForSingleObject(pi.hProcess, Timeout) == pf::WAIT_OBJECT_0) {
      pf::DWORD code = 0;
      pf::GetExitCodeProcess(pi.hProcess, code);
      ExitCode = static_cast<int32_t>(code);
    } else {
      pf::TerminateProcess(pi.hProcess, 0);
      result = false;
    }
  }
  // Closing the handles does not end the program, so with NoWait it runs on by itself.
  pf::CloseHandle(pi.hThread);
  pf::CloseHandle(pi.hProcess);
  return result;
}

bool RunProgramOutput(const std::string& CommandLine, uint32_t& ExitCode, uint16_t ShowWindow, std::string& Output,
                      uint32_t Timeout) {
  Output.clear();
  ExitCode = 0;
  pf::HANDLE readEnd = 0, writeEnd = 0, errorEnd = 0;
  if (!pf::CreatePipe(readEnd, writeEnd)) return false;
  // Standard output and standard error share one pipe, each through a write handle of its own, so
  // Output holds both in the order they arrive.
  if (!pf::DuplicateHandle(writeEnd, errorEnd)) {
    pf::CloseHandle(readEnd);
    pf::CloseHandle(writeEnd);
    return false;
  }
  std::string command = CommandLine;
  pf::HANDLE token = LogonFromCommandLine(command);
  pf::STARTUPINFO si;
  si.UseShowWindow = true;
  si.wShowWindow = ShowWindow;
  si.UseStdHandles = true;
  si.hStdInput = 0;
  si.hStdOutput = writeEnd;
  si.hStdError = errorEnd;
  pf::PROCESS_INFORMATION pi;
  bool started = Start(token, command, true, 0x40000000 | pf::CREATE_NEW_CONSOLE | pf::NORMAL_PRIORITY_CLASS, si, pi);
  // The parent's copies of the write ends must be closed before reading starts. With one still
  // open, ReadFile would not report the end of the output after the program has gone, and the loop
  // would not finish.
  pf::CloseHandle(writeEnd);
  pf::CloseHandle(errorEnd);
  if (!started) {
    pf::CloseHandle(readEnd);
    return false;
  }
  // Timeout covers the whole run, not a single wait: the deadline is fixed once and each wait gets
  // what is left of it. With INFINITE the deadline is not consulted.
  const bool limited = Timeout != pf::INFINITE;
  const uint64_t deadline = pf::GetTickCount64() + Timeout;
  auto remaining = [&]() -> uint32_t {
    uint64_t now = pf::GetTickCount64();
    return now >= deadline ? 0 : static_cast<uint32_t>(deadline - now);
  };
  bool timedOut = false;
  char buffer[2048];
  for (;;) {
    if (limited) {
      uint32_t left = remaining();
      if (left == 0 || pf::WaitForSingleObject(readEnd, left) != pf::WAIT_OBJECT_0) {
        // A wait may end early without data; only a spent deadline counts as a timeout, otherwise
        // the loop waits again.
        timedOut = remaining() == 0;
        if (timedOut) break;
        continue;
      }
    }
    pf::DWORD n = 0;
    if (!pf::ReadFile(readEnd, buffer, sizeof buffer, n)) break;  // every writer closed the pipe
    Output.append(buffer, n);
  }
  if (!timedOut) {
    // The output is closed; the program gets a moment to finish its exit.
    uint32_t grace = limited ? std::min(remaining(), kExitGraceMs) : kExitGraceMs;
    // A program that outlives the grace is terminated below, but the result is False only if the
    // overall limit is spent as well. With Timeout 60000 and the output closed after 10000 ms, it
    // gets 5000 ms more, is then terminated, and the result is still True.
    if (pf::WaitForSingleObject(pi.hProcess, grace) != pf::WAIT_OBJECT_0) timedOut = limited && remaining() == 0;
  }
  pf::DWORD code = 0;
  pf::GetExitCodeProcess(pi.hProcess, code);
  // STILL_ACTIVE is no exit code but the mark of a running process, so the code is read again
  // after the termination.
  if (code == pf::STILL_ACTIVE) {
    pf::TerminateProcess(pi.hProcess, 0);
    pf::GetExitCodeProcess(pi.hProcess, code);
  }
  ExitCode = code;
  pf::CloseHandle(pi.hThread);
  pf::CloseHandle(pi.hProcess);
  pf::CloseHandle(readEnd);
  return !timedOut;
}

bool RunProgramArgs(const std::vector<std::string>& Args, const std::string& RunAs, uint32_t Timeout,
                    bool CaptureOutput, size_t MaxOutput, TProgramRun& Run) {
  // Clearing Run first keeps values of an earlier run out of an early False. The result is True
  // only when the program ended by itself within the time limit and the output cap, whatever its
  // exit code; Run.Started tells a failed start from a stopped run.
  Run = TProgramRun();
  if (Args.empty() || Args[0].empty()) return false;
  pf::HANDLE readEnd = 0, writeEnd = 0, errorEnd = 0;
  if (CaptureOutput) {
    if (!pf::CreatePipe(readEnd, writeEnd)) return false;
    if (!pf::DuplicateHandle(writeEnd, errorEnd)) {
      pf::CloseHandle(readEnd);
      pf::CloseHandle(writeEnd);
      return false;
    }
  }
  pf::STARTUPINFO si;
  si.UseShowWindow = true;
  si.wShowWindow = pf::SW_HIDE;
  si.UseStdHandles = true;  // without capture: no handles at all
  si.hStdOutput = writeEnd;
  si.hStdError = errorEnd;
  pf::PROCESS_INFORMATION pi;
  // The group of its own lets TerminateProcessGroup below stop the program together with the
  // children it started in that group.
  const pf::DWORD flags = pf::CREATE_NEW_PROCESS_GROUP | pf::NORMAL_PRIORITY_CLASS;
  pf::HANDLE token = RunAs.empty() ? 0 : LogonAccount(RunAs);
  bool started = token ? pf::CreateProcessAsUser(token, Args, CaptureOutput, flags, si, pi)
                       : pf::CreateProcess(Args, CaptureOutput, flags, si, pi);
  if (token) pf::CloseHandle(token);
  // As in RunProgramOutput, a write end left open here would keep the read loop from seeing the
  // end of the output.
  if (CaptureOutput) {
    pf::CloseHandle(writeEnd);
    pf::CloseHandle(errorEnd);
  }
  if (!started) {
    if (readEnd) pf::CloseHandle(readEnd);
    return false;
  }
  Run.Started = true;
  const bool limited = Timeout != pf::INFINITE;
  const uint64_t deadline = pf::GetTickCount64() + Timeout;
  auto remaining = [&]() -> uint32_t {
    uint64_t now = pf::GetTickCount64();
    return now >= deadline ? 0 : static_cast<uint32_t>(std::min<uint64_t>(deadline - now, 0x7FFFFFFE));
  };
  bool stop = false;  // the limit or the cap came first
  if (CaptureOutput) {
    char buffer[4096];
    for (;;) {
      if (limited) {
        uint32_t left = remaining();
        if (left == 0 || pf::WaitForSingleObject(readEnd, left) != pf::WAIT_OBJECT_0) {
          if (remaining() == 0) {
            Run.TimedOut = stop = true;
            break;
          }
          continue;
        }
      }
      pf::DWORD n = 0;
      if (!pf::ReadFile(readEnd, buffer, sizeof buffer, n)) break;  // every writer closed the pipe
      // The subtraction cannot wrap, because the loop ends as soon as Output reaches MaxOutput.
      // With MaxOutput 10000 and full reads of 4096 bytes, the third read adds 1808 bytes and sets
      // OutputCut; output of exactly MaxOutput bytes also counts as cut.
      size_t room = MaxOutput - Run.Output.size();
      Run.Output.append(buffer, std::min<size_t>(n, room));
      if (Run.Output.size() >= MaxOutput) {
        Run.OutputCut = stop = true;
        break;
      }
    }
  }
  // Closed output does not mean that the program has ended, so the rest of the time limit goes
  // into waiting for its exit. Without capture this is the only wait.
  if (!stop && pf::WaitForSingleObject(pi.hProcess, limited ? remaining() : pf::INFINITE) != pf::WAIT_OBJECT_0)
    Run.TimedOut = stop = true;
  // A stopped run keeps the initial ExitCode and Signal, as only a program that ended by itself
  // has them filled in.
  if (stop) {
    pf::TerminateProcessGroup(pi.hProcess, 0);
  } else {
    pf::DWORD code = 0;
    pf::GetExitCodeProcess(pi.hProcess, code);
    Run.ExitCode = code;
    Run.Signal = pf::ProcessTermSignal(pi.hProcess);
  }
  if (readEnd) pf::CloseHandle(readEnd);
  pf::CloseHandle(pi.hThread);
  pf::CloseHandle(pi.hProcess);
  return !stop;
}

// ---- URLs and domains ----------------------------------------------------------------------------

TShortString HostFromURL(const TShortString& URL) {
  size_t p = URL.find("//");
  if (p == std::string::npos) return "";
  std::string host = URL.substr(p + 2);
  size_t slash = host.find('/');
  if (slash != std::string::npos) host.erase(slash);
  size_t at = host.find('@');
  if (at != std::string::npos) host.erase(0, at + 1);
  return host;
}

std::string CleanHostChars(const std::string& Host) {
  std::string s = Host;
  for (char& c : s)
    if (c != '-' && c != '.' && !IsAsciiAlnum(c)) c = '.';
  size_t dash = s.find_last_of('-'), dot = s.find_last_of('.');
  if (dash != std::string::npos && (dot == std::string::npos || dash > dot)) s[dash] = '.';
  std::string r;
  for (char c : s)
    if (!(c == '.' && !r.empty() && r.back() == '.')) r += c;
  return r;
}

TShortString MainDomain(const TShortString& HostOrURL) {
  // Lower case comes first, because the pair list below is in lower case and the search is
  // case-sensitive.
  std::string s = pf::LowerCase(HostOrURL);
  if (s.size() <= 1) return s;
  size_t scheme = s.find("://");
  if (scheme != std::string::npos) s.erase(0, scheme + 3);
  if (s.find('/') != std::string::npos) s = GetToken(s, 0, '/');
  if (s.find('@') != std::string::npos) s = GetToken(s, 1, '@');
  // An IP literal has no registrable domain: it comes back as it is.
  if (!s.empty() && s[0] == '[') {
    size_t close = s.find(']');
    return close == std::string::npos ? s : s.substr(0, close + 1);
  }
  // This test must precede the cut at the colon, which would otherwise tear an IPv6 address apart.
  if (IsIPv6(s)) return s;
  if (s.find(':') != std::string::npos) s = GetToken(s, 0, ':');
  while (!s.empty() && !IsAsciiAlnum(s.back())) s.pop_back();
  if (IsIPv4(s)) return s;
  s = CleanHostChars(s);
  int32_t dots = CharCount(s, '.');
  int32_t keep = 2;
  static const std::string kPairs =
      " co.uk com.au net.au org.uk org.au me.uk com.cn asn.au uk.com net.nz id.au us.com eu.com co.nz ";
  if (dots >= 2 && kPairs.find(" " + GetToken(s, dots - 1, '.', true) + " ") != std::string::npos) keep = 3;
  if (dots < keep) return s;
  // The text after the (dots - keep + 1)-th dot.
  int32_t wanted = dots - keep + 1, seen = 0;
  for (size_t i = 0; i < s.size(); ++i)
    if (s[i] == '.' && ++seen == wanted) return s.substr(i + 1);
  return s;
}

// ---- dates ---------------------------------------------------------------------------------------

TDateTime JulianDayToDate(int32_t JDN) {
  if (JDN == 0) return 0;
  // Counts in years that begin in March, which puts the leap day at the end of a year; m 10 and 11
  // are then January and February of the next calendar year. For 2451545 the steps give y = 19, j
  // = 99, m = 10 and day = 1, so year 1999 is raised and the date is 2000-01-01.
  int64_t j = 4 * static_cast<int64_t>(JDN) - 6884477;
  int64_t y = j / 146097;
  int64_t d = (j % 146097) / 4;
  j = (4 * d + 3) / 1461;
  d = ((4 * d + 3) % 1461 + 4) / 4;
  int64_t m = (5 * d - 3) / 153;
  int64_t day = ((5 * d - 3) % 153 + 5) / 5;
  int64_t year = 100 * y + j;
  int64_t month;
  if (m < 10) {
    month = m + 3;
  } else {
    month = m - 9;
    ++year;
  }
  TDateTime result;
  // A date outside the years 1 to 9999 gives 0, the same value as for no date.
  if (year < 1 || year > 9999 ||
      !pf::TryEncodeDate(static_cast<int>(year), static_cast<int>(month), static_cast<int>(day), result))
    return 0;
  return result;
}

int32_t DateToJulianDay(TDateTime Date) {
  if (Date == 0) return 0;
  int year, month, day;
  pf::DecodeDate(Date, year, month, day);
  // The reverse shift: a is 1 for January and February, which moves them to the end of the year
  // before. 2000-01-01 gives a = 1, y = 6799 and m = 10, and the sum is 2451545 again.
  int64_t a = (14 - month) / 12;
  int64_t y = year + 4800 - a;
  int64_t m = month + 12 * a - 3;
  return static_cast<int32_t>(day + (153 * m + 2) / 5 + 365 * y + y / 4 - y / 100 + y / 400 - 32045);
}

int64_t DateTimeToUnix(TDateTime DateTime) {
  // Day and time of day apart: before 1899-12-30 a date-time is a negative
  // day number with a positive time fraction. Whole milliseconds first, so
  // that 12:00:01 stored as 43200.99999... seconds is not cut to 43200; then
  // truncated toward zero to seconds.
  double day = std::trunc(DateTime);
  double fraction = std::fabs(DateTime - day);
  // 25569 is the day number of 1970-01-01, so 25570.5 gives 129600 seconds. No time zone is
  // applied.
  int64_t ms = (static_cast<int64_t>(day) - 25569) * 86400000LL + std::llround(fraction * 86400000.0);
  return ms / 1000;
}

// ---- miscellaneous ---------------------------------------------------------------------------------

bool IsNumberText(const std::string& Text, bool Hex) {
  // Signs, blanks, decimal points and a "0x" prefix all make the answer False.
  if (Text.empty()) return false;
  for (char c : Text) {
    bool digit = c >= '0' && c <= '9';
    bool hex = (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!digit && !(Hex && hex)) return false;
  }
  return true;
}

bool FindCmdSwitch(const std::string& Name, std::string& Value, bool CaseSensitive) {
  const std::string wanted = CaseSensitive ? Name : pf::LowerCase(Name);
  int count = pf::ParamCount();
  for (int i = 1; i <= count; ++i) {
    std::string s = pf::ParamStr(i);
    if (s.size() <= 1 || (s[0] != '-' && s[0] != '/')) continue;
    s.erase(0, 1);
    // One or two leading signs are accepted, so "-port=25", "--port=25" and "/port 25" all give
    // "port" the value "25". The first match wins.
    if (!s.empty() && (s[0] == '-' || s[0] == '/')) s.erase(0, 1);
    std::string value;
    size_t eq = s.find('=');
    if (eq != std::string::npos) {
      value = s.substr(eq + 1);
      s.erase(eq);
    } else {
      // Without "=" the next argument is reported as the value, even when it is a switch itself;
      // for a plain flag only the True result matters.
      value = pf::ParamStr(i + 1);
    }
    if ((CaseSensitive ? s : pf::LowerCase(s)) == wanted) {
      Value = value;
      return true;
    }
  }
  Value.clear();
  return false;
}

bool SetProcessPrivilege(const std::string& Name, bool Enable) {
  pf::HANDLE Token = 0;
  // The query right is needed besides the adjust right, because the call below also asks for the
  // previous state.
  if (!pf::OpenProcessToken(pf::GetCurrentProcessPseudoHandle(), pf::TOKEN_ADJUST_PRIVILEGES | pf::TOKEN_QUERY, Token))
    return false;
  bool Result = false;
  pf::LUID Luid;
  if (pf::LookupPrivilegeValueA("", Name, Luid)) {
    pf::TOKEN_PRIVILEGES NewState, Previous;
    NewState.PrivilegeCount = 1;
    NewState.Privileges[0].Luid = Luid;
    NewState.Privileges[0].Attributes = Enable ? pf::SE_PRIVILEGE_ENABLED : 0;
    pf::DWORD ReturnLength = 0;
    // The call succeeds also for a privilege the token does not hold; that
    // case is told apart by its last error only.
    Result = pf::AdjustTokenPrivileges(Token, false, &NewState, sizeof(Previous), &Previous, &ReturnLength) &&
             pf::GetLastError() != pf::ERROR_NOT_ALL_ASSIGNED;
  }
  pf::CloseHandle(Token);
  return Result;
}

// The 32-bit millisecond count wraps after about 49.7 days, so measure spans by unsigned
// subtraction.
uint32_t GetTicks() { return pf::GetTickCount(); }

// Each call first waits out the delay left by the call before it and then sets the delay for its
// own bytes: 5000 bytes at 2000 per second put NextTick 2500 ms ahead. Time the caller spends
// between two calls shortens the wait. A rate of 0 means no limit.
void Throttle(int32_t Bytes, TRateLimit& Rate) {
  if (Rate.BytesPerSecond == 0) return;
  uint64_t now = pf::GetTickCount64();
  // The upper bound stays one below the value that Sleep takes as endless.
  if (now < Rate.NextTick) pf::Sleep(static_cast<pf::DWORD>(std::min<uint64_t>(Rate.NextTick - now, 0xFFFFFFFE)));
  double delay = Bytes > 0 ? std::trunc(static_cast<double>(Bytes) / Rate.BytesPerSecond * 1000.0) : 0.0;
  Rate.NextTick = pf::GetTickCount64() + static_cast<uint64_t>(delay);
}

}  // namespace qz
