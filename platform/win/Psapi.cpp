/*
 * Answers the process-status calls from the process list in ProcessTable.h. The three calls that
 * take a process handle go through Opened first, which finds the executable path and checks the
 * access the handle was opened with, so a bad handle or missing access is reported before a bad
 * output argument. PsapiEntries hands out the four functions as untyped pointers keyed by name.
 */
#include "platform/win/Psapi.h"

#include <algorithm>
#include <cstring>

#include "platform/win/ProcessTable.h"
#include "platform/win/Processes.h"
#include "platform/win/Security.h"

namespace qz::platform::psapi {

namespace {

constexpr DWORD kQueryAndRead = PROCESS_QUERY_INFORMATION | PROCESS_VM_READ;

// The one module of every listed process.
HMODULE MainModule() {
  // The address of a static is nonzero and stays the same for the whole run, so handles can be
  // compared; nothing is stored in it.
  static char tag;
  return &tag;
}

bool Opened(HANDLE Process, DWORD Needs, std::string& ExePath) {
  DWORD access = 0;
  if (!ListedProcessInfo(Process, ExePath, access)) return false;
  // All bits of Needs must be present, so read access alone fails kQueryAndRead.
  if ((access & Needs) != Needs) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  return true;
}

std::string BaseNameOf(const std::string& path) {
  size_t p = path.find_last_of("/\\");
  return p == std::string::npos ? path : path.substr(p + 1);
}

}  // namespace

BOOL EnumProcesses(DWORD* ProcessIds, DWORD cb, DWORD* BytesReturned) {
  if (!BytesReturned || (!ProcessIds && cb > 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  auto list = ListProcesses();
  // Whole slots only: with 4-byte ids, cb = 10 stores two and reports 8 bytes.
  size_t n = std::min<size_t>(list.size(), cb / sizeof(DWORD));
  for (size_t i = 0; i < n; ++i) ProcessIds[i] = list[i].ProcessID;
  *BytesReturned = static_cast<DWORD>(n * sizeof(DWORD));
  return true;
}

BOOL EnumProcessModules(HANDLE Process, HMODULE* Modules, DWORD cb, DWORD* Needed) {
  std::string path;
  if (!Opened(Process, kQueryAndRead, path)) return false;
  if (!Needed) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  *Needed = sizeof(HMODULE);
  if (Modules && cb >= sizeof(HMODULE)) Modules[0] = MainModule();
  return true;
}

DWORD GetModuleBaseNameA(HANDLE Process, HMODULE Module, char* BaseName, DWORD Size) {
  std::string path;
  if (!Opened(Process, kQueryAndRead, path)) return 0;
  if (!BaseName || Size == 0 || (Module && Module != MainModule())) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string name = BaseNameOf(path);
  // One byte stays free for the terminator: Size 5 cuts "qzapp.exe" to "qzap" and returns 4. The
  // check above rules out Size 0, where the subtraction would wrap.
  size_t n = std::min<size_t>(name.size(), Size - 1);
  std::memcpy(BaseName, name.data(), n);
  BaseName[n] = '\0';
  return static_cast<DWORD>(n);
}

BOOL GetProcessMemoryInfo(HANDLE Process, PROCESS_MEMORY_COUNTERS* Counters, DWORD cb) {
  std::string path;
  if (!Opened(Process, PROCESS_QUERY_INFORMATION, path)) return false;
  if (!Counters || cb < sizeof(PROCESS_MEMORY_COUNTERS)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  *Counters = PROCESS_MEMORY_COUNTERS();
  Counters->cb = sizeof(PROCESS_MEMORY_COUNTERS);
  return true;
}

std::map<std::string, void*> PsapiEntries() {
  return {{"EnumProcesses", reinterpret_cast<void*>(&EnumProcesses)},
          {"EnumProcessModules", reinterpret_cast<void*>(&EnumProcessModules)},
          {"GetModuleBaseNameA", reinterpret_cast<void*>(&GetModuleBaseNameA)},
          {"GetProcessMemoryInfo", reinterpret_cast<void*>(&GetProcessMemoryInfo)}};
}

}  // namespace qz::platform::psapi
