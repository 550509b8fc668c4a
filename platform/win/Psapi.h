// The process-status library "psapi.dll" as a built-in library of the dynamic
// binder (DynLib.h): EnumProcesses, EnumProcessModules, GetModuleBaseNameA
// and GetProcessMemoryInfo with the Windows calling forms, over the processes
// that ProcessTable.h lists. Process handles are those of OpenListedProcess.
//
// A listed process has one module, its executable; its module handle is
// nonzero and its base name is the file-name part of the path it is listed
// under. The memory counters are all zero.
#pragma once

#include <cstddef>
#include <map>
#include <string>

#include "platform/win/Handles.h"
#include "platform/win/WinTypes.h"

namespace qz::platform::psapi {

using HMODULE = void*;
using SIZE_T = size_t;

struct PROCESS_MEMORY_COUNTERS {
  DWORD cb = 0;
  DWORD PageFaultCount = 0;
  SIZE_T PeakWorkingSetSize = 0;
  SIZE_T WorkingSetSize = 0;
  SIZE_T QuotaPeakPagedPoolUsage = 0;
  SIZE_T QuotaPagedPoolUsage = 0;
  SIZE_T QuotaPeakNonPagedPoolUsage = 0;
  SIZE_T QuotaNonPagedPoolUsage = 0;
  SIZE_T PagefileUsage = 0;
  SIZE_T PeakPagefileUsage = 0;
};

// Fills ProcessIds with as many listed ids as cb bytes hold; *BytesReturned
// is the number of bytes written (equal to cb when the list may go on).
BOOL EnumProcesses(DWORD* ProcessIds, DWORD cb, DWORD* BytesReturned);
// The process's module handles (one); *Needed is the bytes the whole list
// takes. False with ERROR_ACCESS_DENIED unless the process was opened for
// querying and reading (0x0410), ERROR_INVALID_HANDLE for other handles.
BOOL EnumProcessModules(HANDLE Process, HMODULE* Modules, DWORD cb, DWORD* Needed);
// Copies the module's base name (cut to Size - 1 characters, zero-ended);
// the result is the number of characters copied, 0 on failure.
DWORD GetModuleBaseNameA(HANDLE Process, HMODULE Module, char* BaseName, DWORD Size);
// Fills the counters when cb is at least their size.
BOOL GetProcessMemoryInfo(HANDLE Process, PROCESS_MEMORY_COUNTERS* Counters, DWORD cb);

using TEnumProcesses = BOOL (*)(DWORD*, DWORD, DWORD*);
using TEnumProcessModules = BOOL (*)(HANDLE, HMODULE*, DWORD, DWORD*);
using TGetModuleBaseNameA = DWORD (*)(HANDLE, HMODULE, char*, DWORD);
using TGetProcessMemoryInfo = BOOL (*)(HANDLE, PROCESS_MEMORY_COUNTERS*, DWORD);

// The entry table to register under "psapi.dll".
std::map<std::string, void*> PsapiEntries();

}  // namespace qz::platform::psapi
