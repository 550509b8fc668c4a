/*
 * Ends processes by id or by executable name through process-status calls bound at run time. The
 * function pointers are shared by the whole process and must not be used until LoadProcessApi has
 * returned true. A kill by name takes a snapshot of the process ids, resolves each id to its main
 * module's lower-cased name and passes the matches to KillProcess, which opens and closes its own
 * handle.
 */
#include "setup/ProcessUnit.h"

#include <mutex>
#include <vector>

#include "base/SystemUnit.h"
#include "platform/dynlib/DynLib.h"
#include "platform/rtl/Classes.h"
#include "platform/win/ProcessTable.h"
#include "platform/win/Processes.h"
#include "platform/win/Psapi.h"

namespace qz {

namespace pf = qz::platform;
namespace ps = qz::platform::psapi;

namespace {

std::mutex gApiMutex;
// Set last, once the required pointers are bound, so a non-null value means they can be called.
pf::HMODULE gPsapi = nullptr;
ps::TEnumProcesses gEnumProcesses = nullptr;
ps::TEnumProcessModules gEnumProcessModules = nullptr;
ps::TGetModuleBaseNameA gGetModuleBaseNameA = nullptr;
ps::TGetProcessMemoryInfo gGetProcessMemoryInfo = nullptr;

// The last dot counts only when no path separator or colon follows it: "my.dir/tool" has no
// extension, "tool.exe" has one.
bool HasExtension(const std::string& Name) {
  size_t dot = Name.rfind('.');
  return dot != std::string::npos && Name.find_first_of("/\\:", dot) == std::string::npos;
}

// Every listed process id: the buffer grows until the list fits.
bool ListProcessIds(std::vector<pf::DWORD>& Ids) {
  Ids.assign(1025, 0);
  for (;;) {
    pf::DWORD Bytes = 0;
    auto Size = static_cast<pf::DWORD>(Ids.size() * sizeof(pf::DWORD));
    if (!gEnumProcesses(Ids.data(), Size, &Bytes)) return false;
    // A completely filled buffer may have cut the list short, so only a smaller byte count ends
    // the loop; 1025 full slots lead to a retry with 2050.
    if (Bytes < Size) {
      Ids.resize(Bytes / sizeof(pf::DWORD));
      return true;
    }
    Ids.assign(Ids.size() * 2, 0);
  }
}

// The lower-cased base name of the process's main module; '' when the process
// cannot be opened for reading or its modules cannot be read.
std::string MainModuleName(pf::DWORD ProcessId) {
  pf::HANDLE Process = pf::OpenListedProcess(pf::PROCESS_QUERY_INFORMATION | pf::PROCESS_VM_READ, ProcessId);
  if (!Process) return "";
  std::string Name;
  pf::DWORD Needed = 0;
  // The first call only asks for the size; requiring room for one handle keeps Modules[0] valid
  // below.
  if (gEnumProcessModules(Process, nullptr, 0, &Needed) && Needed >= sizeof(ps::HMODULE)) {
    std::vector<ps::HMODULE> Modules(Needed / sizeof(ps::HMODULE), nullptr);
    if (gEnumProcessModules(Process, Modules.data(), Needed, &Needed)) {
      char Base[257] = {};
      pf::DWORD Length = gGetModuleBaseNameA(Process, Modules[0], Base, 256);
      Name = platform::LowerCase(std::string(Base, Length));
    }
  }
  pf::CloseHandle(Process);
  return Name;
}

}  // namespace

bool LoadProcessApi() {
  std::lock_guard<std::mutex> g(gApiMutex);
  if (gPsapi) return true;
  pf::HMODULE Library = pf::LoadLibrary("psapi.dll");
  if (!Library) return false;
  gEnumProcesses = reinterpret_cast<ps::TEnumProcesses>(pf::GetProcAddress(Library, "EnumProcesses"));
  gEnumProcessModules = reinterpret_cast<ps::TEnumProcessModules>(pf::GetProcAddress(Library, "EnumProcessModules"));
  gGetModuleBaseNameA = reinterpret_cast<ps::TGetModuleBaseNameA>(pf::GetProcAddress(Library, "GetModuleBaseNameA"));
  gGetProcessMemoryInfo =
      reinterpret_cast<ps::TGetProcessMemoryInfo>(pf::GetProcAddress(Library, "GetProcessMemoryInfo"));
  // GetProcessMemoryInfo is not required here, so its pointer can be null even after a successful
  // load.
  if (!gEnumProcesses || !gEnumProcessModules || !gGetModuleBaseNameA) {
    // A library without the calls is no process-status library.
    pf::FreeLibrary(Library);
    return false;
  }
  gPsapi = Library;
  return true;
}

bool KillProcess(uint32_t ProcessId) {
  SetProcessPrivilege("SeDebugPrivilege", true);
  pf::HANDLE Process = pf::OpenListedProcess(pf::PROCESS_ALL_ACCESS, ProcessId);
  if (!Process) return false;
  bool Result = pf::TerminateListedProcess(Process, 0);
  pf::CloseHandle(Process);
  return Result;
}

bool KillProcessesByName(const std::string& ExeName) {
  if (!LoadProcessApi()) return false;
  std::vector<pf::DWORD> Ids;
  if (!ListProcessIds(Ids)) return false;
  // Enabled before the loop because MainModuleName already has to open other users' processes to
  // read their names.
  SetProcessPrivilege("SeDebugPrivilege", true);
  std::string Wanted = platform::LowerCase(ExeName);
  // Wanted therefore always contains a dot, and the empty name of an unreadable process can never
  // match it.
  if (!HasExtension(Wanted)) Wanted += ".exe";
  const pf::DWORD Self = pf::GetCurrentProcessId();
  bool Matched = false, AllEnded = true;
  for (pf::DWORD Id : Ids) {
    if (Id == Self || MainModuleName(Id) != Wanted) continue;
    Matched = true;
    // One failure does not stop the loop; the remaining matches are still ended.
    if (!KillProcess(Id)) AllEnded = false;
  }
  return Matched && AllEnded;
}

}  // namespace qz
