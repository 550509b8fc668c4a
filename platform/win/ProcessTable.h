// The processes the process-status calls see, and the privileges of this
// program's token.
//
// The listed processes are this process's own table (its running children and
// the entries tests add, Processes.h) and the shared table under
// <QZ_ROOT>/Processes: each of the project's programs may enter itself there
// under the executable path it plays (outlook-host as ".../OUTLOOK.EXE"), one
// file per process id. An entry counts only while a process with that id and
// the start time recorded with it runs, so a reused id never names a stranger;
// stale entries are removed when met. No other process of the machine is ever
// listed, opened or ended.
//
// Privileges: the names Windows knows, each with its fixed identifier; the
// token holds a set of them (by default those of an elevated administrator,
// tests may replace it) and each held one is enabled or not. Adjusting a
// privilege the token does not hold succeeds with ERROR_NOT_ALL_ASSIGNED, as
// on Windows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/win/Handles.h"
#include "platform/win/WinTypes.h"

namespace qz::platform {

constexpr DWORD PROCESS_VM_READ = 0x0010;
constexpr DWORD PROCESS_ALL_ACCESS = 0x1F0FFF;
constexpr DWORD TOKEN_ADJUST_PRIVILEGES = 0x0020;
constexpr DWORD SE_PRIVILEGE_ENABLED = 2;
constexpr DWORD ERROR_NOT_ALL_ASSIGNED = 1300;
constexpr DWORD ERROR_NO_SUCH_PRIVILEGE = 1313;

// ---- the shared table ----------------------------------------------------------------
// Enters this process under ExePath, replacing its earlier entry; False when
// the table folder cannot be written.
bool EnterProcessTable(const std::string& ExePath);
// Removes this process's entry, when there is one.
void LeaveProcessTable();

struct TListedProcess {
  DWORD ProcessID = 0;
  std::string ExePath;
};
// Every process the stand-in sees, each id once: this process's table first,
// then the live entries of the shared table.
std::vector<TListedProcess> ListProcesses();

// A handle to a listed process (closed with CloseHandle); 0 with
// ERROR_INVALID_PARAMETER when the id is not listed.
HANDLE OpenListedProcess(DWORD Access, DWORD ProcessId);
// The executable path of an open listed process and the access it was opened
// with; False with ERROR_INVALID_HANDLE for any other handle.
BOOL ListedProcessInfo(HANDLE Process, std::string& ExePath, DWORD& Access);
// Ends the process (a child or a test entry through TerminateProcess, a
// process of the shared table with SIGKILL). False with ERROR_ACCESS_DENIED
// without PROCESS_TERMINATE access or when it has already ended.
BOOL TerminateListedProcess(HANDLE Process, UINT ExitCode);

// ---- privileges -------------------------------------------------------------------------
struct LUID {
  DWORD LowPart = 0;
  int32_t HighPart = 0;
};
struct LUID_AND_ATTRIBUTES {
  LUID Luid;
  DWORD Attributes = 0;
};
// One entry, as the callers here pass it (16 bytes on Windows).
struct TOKEN_PRIVILEGES {
  DWORD PrivilegeCount = 0;
  LUID_AND_ATTRIBUTES Privileges[1];
};

// True with the privilege's identifier; False with ERROR_NO_SUCH_PRIVILEGE for
// an unknown name (names compare without regard to case). SystemName must be
// empty (the local system).
BOOL LookupPrivilegeValueA(const std::string& SystemName, const std::string& Name, LUID& Luid);
// Enables (SE_PRIVILEGE_ENABLED) or disables each privilege of NewState;
// the previous states go to PreviousState when given and BufferLength allows.
// True also when a privilege is not held: the last error is then
// ERROR_NOT_ALL_ASSIGNED, else ERROR_SUCCESS. False with ERROR_INVALID_HANDLE
// for a handle that is not a token.
BOOL AdjustTokenPrivileges(HANDLE Token, BOOL DisableAll, const TOKEN_PRIVILEGES* NewState, DWORD BufferLength,
                           TOKEN_PRIVILEGES* PreviousState, DWORD* ReturnLength);
// Test switches: the privileges the token holds (all disabled afterwards),
// and back to the default set.
void SetHeldPrivileges(const std::vector<std::string>& Names);
void ResetHeldPrivileges();
// True when the token holds Name and it is enabled.
bool PrivilegeEnabled(const std::string& Name);

}  // namespace qz::platform
