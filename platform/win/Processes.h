// Processes, pipes, logon and the process table, as Windows offers them.
//
// CreateProcess takes a Windows-style command line: the program is the first
// field (quoted or up to the first blank; looked up on PATH when it holds no
// "/"), the arguments are split by the C runtime's rules (quotes group,
// backslashes escape only quotes). The child gets the given standard handles
// (or this process's own), nothing else. Exit codes: the process's own exit
// status; the code given to TerminateProcess; 128 + the signal number for a
// child ended by another signal; STILL_ACTIVE (259) while it runs.
//
// LogonUser refuses every account (ERROR_LOGON_FAILURE) unless a test added
// it with AddLogonAccount. A process started with a logon token runs as the
// calling user; the process table records the token's user.
//
// The process table is what EnumProcesses lists and OpenProcess opens: the
// children this process started (while they run) and entries that tests add
// with AddProcessEntry. No other process of the machine is ever listed,
// opened or ended.
#pragma once

#include <string>
#include <vector>

#include "platform/win/Handles.h"

namespace qz::platform {

constexpr DWORD STILL_ACTIVE = 259;
constexpr WORD SW_HIDE = 0;
constexpr WORD SW_SHOWNORMAL = 1;
constexpr WORD SW_SHOW = 5;
constexpr DWORD CREATE_NEW_CONSOLE = 0x10;
constexpr DWORD CREATE_NEW_PROCESS_GROUP = 0x200;
constexpr DWORD NORMAL_PRIORITY_CLASS = 0x20;
constexpr DWORD CREATE_DEFAULT_ERROR_MODE = 0x04000000;
constexpr DWORD LOGON32_LOGON_BATCH = 4;
constexpr DWORD LOGON32_PROVIDER_DEFAULT = 0;
constexpr DWORD PROCESS_TERMINATE = 0x0001;
constexpr DWORD PROCESS_QUERY_INFORMATION = 0x0400;
constexpr DWORD SYNCHRONIZE = 0x00100000;

struct STARTUPINFO {
  WORD wShowWindow = SW_SHOWNORMAL;
  bool UseShowWindow = false;
  bool UseStdHandles = false;  // take the three handles below (0 = none)
  HANDLE hStdInput = 0;
  HANDLE hStdOutput = 0;
  HANDLE hStdError = 0;
};

struct PROCESS_INFORMATION {
  HANDLE hProcess = 0;
  HANDLE hThread = 0;
  DWORD dwProcessId = 0;
  DWORD dwThreadId = 0;
};

// Splits a Windows command line into the program and its arguments.
std::vector<std::string> SplitCommandLine(const std::string& commandLine);

// True when the program started; False with ERROR_FILE_NOT_FOUND when it
// cannot be found or run. The process and thread handles are the caller's.
BOOL CreateProcess(const std::string& commandLine, BOOL inheritHandles, DWORD creationFlags,
                   const STARTUPINFO& startup, PROCESS_INFORMATION& info);
BOOL CreateProcessAsUser(HANDLE token, const std::string& commandLine, BOOL inheritHandles, DWORD creationFlags,
                         const STARTUPINFO& startup, PROCESS_INFORMATION& info);
// The same from the program and its arguments as they are (no splitting,
// no quoting; args[0] is the program, looked up on PATH without a "/").
BOOL CreateProcess(const std::vector<std::string>& args, BOOL inheritHandles, DWORD creationFlags,
                   const STARTUPINFO& startup, PROCESS_INFORMATION& info);
// Both forms with the child's environment: nullptr inherits this process's;
// else a block of "name=value" entries, each followed by a NUL, ended by an
// empty entry (one more NUL). The child gets exactly the block's entries, in
// its order; nothing past the closing empty entry (or past the block's end
// when that is missing) is read. The program is still looked up on this
// process's PATH.
BOOL CreateProcess(const std::string& commandLine, BOOL inheritHandles, DWORD creationFlags,
                   const std::string* environment, const STARTUPINFO& startup, PROCESS_INFORMATION& info);
BOOL CreateProcess(const std::vector<std::string>& args, BOOL inheritHandles, DWORD creationFlags,
                   const std::string* environment, const STARTUPINFO& startup, PROCESS_INFORMATION& info);
BOOL CreateProcessAsUser(HANDLE token, const std::vector<std::string>& args, BOOL inheritHandles,
                         DWORD creationFlags, const STARTUPINFO& startup, PROCESS_INFORMATION& info);
BOOL TerminateProcess(HANDLE process, UINT exitCode);
// Ends the process and every process of the group it leads (it must have
// been started with CREATE_NEW_PROCESS_GROUP; as a job object holding the
// group would be ended): the group's members get the kill even after the
// leader itself has ended. False for a handle that is no such child.
BOOL TerminateProcessGroup(HANDLE process, UINT exitCode);
BOOL GetExitCodeProcess(HANDLE process, DWORD& exitCode);
// Linux: the signal that ended a child process (its exit code then reads
// 128 + the signal, as a shell reports it); 0 while it runs, after a normal
// exit, after TerminateProcess and for anything that is not a child.
int ProcessTermSignal(HANDLE process);
// A handle to an entry of the process table; 0 (ERROR_INVALID_PARAMETER)
// for an id that is not there.
HANDLE OpenProcess(DWORD access, BOOL inherit, DWORD processId);
DWORD GetCurrentProcessId();
DWORD GetCurrentThreadId();

// This process's environment as a block: each "name=value" followed by a
// NUL, then one more NUL. Never null; the caller frees it with
// FreeEnvironmentStrings.
char* GetEnvironmentStrings();
BOOL FreeEnvironmentStrings(char* block);

// An anonymous pipe: both ends are the caller's.
BOOL CreatePipe(HANDLE& readEnd, HANDLE& writeEnd);
// A second handle to the same file or pipe.
BOOL DuplicateHandle(HANDLE source, HANDLE& target);
// Bytes ready to read; False with ERROR_BROKEN_PIPE when nothing is left and
// every writer is gone.
BOOL PeekNamedPipe(HANDLE pipe, DWORD& available);

// ---- logon table ----------------------------------------------------------------------------
// A token handle when the account is in the logon table, else False with
// ERROR_LOGON_FAILURE.
BOOL LogonUser(const std::string& user, const std::string& domain, const std::string& password, DWORD logonType,
               DWORD provider, HANDLE& token);
void AddLogonAccount(const std::string& user, const std::string& domain, const std::string& password);
void ClearLogonAccounts();

// ---- process table ----------------------------------------------------------------------------
struct TProcessEntry {
  DWORD ProcessID = 0;
  std::string ExeFile;  // file name of the executable
  std::string ExePath;  // full path as started or as added
  std::string User;     // account it runs as ("" = the calling user)
  bool Child = false;   // a real child of this process
};
std::vector<TProcessEntry> EnumProcesses();
// The entry of one process id, as EnumProcesses lists it; false when not listed.
bool FindProcessEntry(DWORD ProcessID, TProcessEntry& Entry);
// Adds a stand-in process; returns its id. Terminating it removes it.
DWORD AddProcessEntry(const std::string& exePath);
// Removes the stand-in entries (children stay).
void ClearProcessTable();

// ---- the process's own parameters --------------------------------------------------------
// ParamStr(0) is the program; 1 .. ParamCount the arguments. Read from the
// kernel's record of this process unless SetProcessParams replaced them.
int ParamCount();
std::string ParamStr(int index);
void SetProcessParams(const std::vector<std::string>& params);
void ResetProcessParams();

}  // namespace qz::platform
