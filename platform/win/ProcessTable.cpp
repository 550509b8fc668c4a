#include "platform/win/ProcessTable.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "platform/rtl/Classes.h"
#include "platform/win/KnownFolders.h"
#include "platform/win/Processes.h"

namespace qz::platform {

namespace {

std::string TableFolder() { return QZRoot() + "/Processes"; }

std::string EntryFile(DWORD pid) { return TableFolder() + "/" + std::to_string(pid); }

// The kernel's start time of a running process (clock ticks since boot); 0
// when there is no such process or it has ended (a zombie).
uint64_t StartTimeOf(DWORD pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may itself contain spaces and parentheses, so
  // fields are counted from the last ")".
  size_t close = all.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(all.substr(close + 1));
  std::string field;
  // The first field after the name is the state, field 3 of the line, so i = 19 is field 22, the
  // start time. A zombie keeps its /proc entry until its parent collects it, hence the look at the
  // state.
  for (int i = 0; i < 20 && rest >> field; ++i) {
    if (i == 0 && (field == "Z" || field == "X")) return 0;
    if (i == 19) return std::strtoull(field.c_str(), nullptr, 10);
  }
  return 0;
}

struct TSharedEntry {
  DWORD Pid = 0;
  uint64_t StartTime = 0;
  std::string ExePath;
};

// The live entries of the shared table; stale ones are removed.
std::vector<TSharedEntry> SharedEntries() {
  std::vector<TSharedEntry> r;
  std::error_code ec;
  for (const auto& de : std::filesystem::directory_iterator(TableFolder(), ec)) {
    std::string name = de.path().filename().string();
    // Only names made of digits are entries; this also passes over the ".tmp" files that
    // EnterProcessTable writes.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    TSharedEntry e;
    e.Pid = static_cast<DWORD>(std::strtoul(name.c_str(), nullptr, 10));
    std::ifstream in(de.path());
    std::string start;
    if (!std::getline(in, start) || !std::getline(in, e.ExePath)) continue;  // being written
    e.StartTime = std::strtoull(start.c_str(), nullptr, 10);
    // Ids are reused, so the id alone does not prove that the entry's process lives. If the file
    // says 5000 and the process with that id now started at 9000, the entry belongs to an ended
    // one and its file is removed.
    if (e.StartTime == 0 || StartTimeOf(e.Pid) != e.StartTime) {
      std::filesystem::remove(de.path(), ec);
      continue;
    }
    r.push_back(e);
  }
  // The folder is read in no fixed order; sorting by id makes the result repeatable.
  std::sort(r.begin(), r.end(), [](const auto& a, const auto& b) { return a.Pid < b.Pid; });
  return r;
}

// Handle object for a process opened from the merged list. Either Local or PidFd does the work,
// and Local goes first; OpenListedProcess registers no object that has neither.
class TListedProcessObject : public THandleObject {
 public:
  ~TListedProcessObject() override {
    if (Local) CloseHandle(Local);
    if (PidFd >= 0) close(PidFd);
  }
  DWORD Wait(DWORD ms) override {
    if (Local) return WaitForSingleObject(Local, ms);
    if (PidFd < 0) return WAIT_FAILED;
    // A pidfd polls readable once its process has ended, which is the signalled state of a process
    // handle. Finite limits are capped at the largest int, as a negative one would wait without
    // end.
    struct pollfd p = {PidFd, POLLIN, 0};
    int timeout = ms == INFINITE ? -1 : static_cast<int>(std::min<DWORD>(ms, 0x7FFFFFFF));
    int r;
    do {
      r = poll(&p, 1, timeout);
    } while (r < 0 && errno == EINTR);
    return r > 0 ? WAIT_OBJECT_0 : r == 0 ? WAIT_TIMEOUT : WAIT_FAILED;
  }

  DWORD Pid = 0;
  std::string ExePath;
  // The rights asked for when opening. TerminateListedProcess checks them here, for both kinds of
  // process.
  DWORD Access = 0;
  HANDLE Local = 0;        // this process's own handle for children and test entries
  uint64_t StartTime = 0;  // shared entries: the start time they were entered with
  int PidFd = -1;          // shared entries: pins the process against id reuse
};

// ---- privileges ----------------------------------------------------------------------------
struct TPrivilegeName {
  const char* Name;
  DWORD Value;
};
// Names and numbers of the privileges; the number becomes the LowPart of the LUID, with a HighPart
// of 0.
constexpr TPrivilegeName kPrivileges[] = {
    {"SeCreateTokenPrivilege", 2},      {"SeAssignPrimaryTokenPrivilege", 3},
    {"SeLockMemoryPrivilege", 4},       {"SeIncreaseQuotaPrivilege", 5},
    {"SeMachineAccountPrivilege", 6},   {"SeTcbPrivilege", 7},
    {"SeSecurityPrivilege", 8},         {"SeTakeOwnershipPrivilege", 9},
    {"SeLoadDriverPrivilege", 10},      {"SeSystemProfilePrivilege", 11},
    {"SeSystemtimePrivilege", 12},      {"SeProfileSingleProcessPrivilege", 13},
    {"SeIncreaseBasePriorityPrivilege", 14}, {"SeCreatePagefilePrivilege", 15},
    {"SeCreatePermanentPrivilege", 16}, {"SeBackupPrivilege", 17},
    {"SeRestorePrivilege", 18},         {"SeShutdownPrivilege", 19},
    {"SeDebugPrivilege", 20},           {"SeAuditPrivilege", 21},
    {"SeSystemEnvironmentPrivilege", 22}, {"SeChangeNotifyPrivilege", 23},
    {"SeRemoteShutdownPrivilege", 24},  {"SeUndockPrivilege", 25},
    {"SeSyncAgentPrivilege", 26},       {"SeEnableDelegationPrivilege", 27},
    {"SeManageVolumePrivilege", 28},    {"SeImpersonatePrivilege", 29},
    {"SeCreateGlobalPrivilege", 30},    {"SeTrustedCredManAccessPrivilege", 31},
    {"SeRelabelPrivilege", 32},         {"SeIncreaseWorkingSetPrivilege", 33},
    {"SeTimeZonePrivilege", 34},        {"SeCreateSymbolicLinkPrivilege", 35},
};

// What an elevated administrator's token holds.
const std::set<DWORD> kAdministratorPrivileges = {5, 8, 9, 10, 11, 12, 13, 14, 15, 17, 18, 19, 20,
                                                  22, 23, 24, 25, 28, 29, 30, 33, 34, 35};

// Guards both sets below; each function that touches them takes it first.
std::mutex gPrivilegeMutex;
// The privileges the process has at all. AdjustTokenPrivileges can switch only these and never
// adds one.
std::set<DWORD>& Held() {
  static auto* s = new std::set<DWORD>(kAdministratorPrivileges);
  return *s;
}
// The held privileges that are switched on at the moment.
std::set<DWORD>& Enabled() {
  static auto* s = new std::set<DWORD>{23};  // change notify is on from the start
  return *s;
}

const TPrivilegeName* FindPrivilege(const std::string& Name) {
  for (const auto& p : kPrivileges)
    if (SameText(p.Name, Name)) return &p;
  return nullptr;
}

}  // namespace

// ---- the shared table ----------------------------------------------------------------
bool EnterProcessTable(const std::string& ExePath) {
  DWORD pid = GetCurrentProcessId();
  uint64_t start = StartTimeOf(pid);
  if (start == 0 || !ForceFolders(TableFolder())) return false;
  // Written under another name and then renamed over the entry, which replaces it in one step: a
  // reader sees the old entry or the complete new one. Entering again replaces the path.
  std::string file = EntryFile(pid), tmp = file + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << start << "\n" << ExePath << "\n";
    if (!out.flush()) return false;
  }
  return std::rename(tmp.c_str(), file.c_str()) == 0;
}

void LeaveProcessTable() { std::remove(EntryFile(GetCurrentProcessId()).c_str()); }

std::vector<TListedProcess> ListProcesses() {
  std::vector<TListedProcess> r;
  std::map<DWORD, size_t> index;
  for (const auto& e : EnumProcesses()) {
    // Remembers where each id stands in the result, so that a shared entry for the same id changes
    // that row instead of adding a second one.
    index[e.ProcessID] = r.size();
    r.push_back({e.ProcessID, e.ExePath});
  }
  for (const auto& e : SharedEntries()) {
    auto it = index.find(e.Pid);
    if (it != index.end()) {
      r[it->second].ExePath = e.ExePath;  // a child that entered itself: the name it plays
    } else {
      index[e.Pid] = r.size();
      r.push_back({e.Pid, e.ExePath});
    }
  }
  return r;
}

HANDLE OpenListedProcess(DWORD Access, DWORD ProcessId) {
  auto obj = std::make_shared<TListedProcessObject>();
  obj->Pid = ProcessId;
  obj->Access = Access;
  TProcessEntry local;
  // A process known locally is opened through OpenProcess. Should that give no handle, the shared
  // entry below can still supply a pidfd.
  if (FindProcessEntry(ProcessId, local)) {
    obj->ExePath = local.ExePath;
    obj->Local = OpenProcess(Access, false, ProcessId);
  }
  for (const auto& e : SharedEntries())
    if (e.Pid == ProcessId) {
      obj->ExePath = e.ExePath;
      if (!obj->Local) {
        obj->StartTime = e.StartTime;
        obj->PidFd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(ProcessId), 0));
        // The descriptor pins whatever process has the id now: it must still be the one entered.
        if (obj->PidFd < 0 || StartTimeOf(ProcessId) != e.StartTime) {
          SetLastError(ERROR_INVALID_PARAMETER);
          return 0;
        }
      }
    }
  // The id was in neither list, or only in the local one and OpenProcess gave no handle.
  if (!obj->Local && obj->PidFd < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return RegisterHandle(obj);
}

BOOL ListedProcessInfo(HANDLE Process, std::string& ExePath, DWORD& Access) {
  auto obj = HandleAs<TListedProcessObject>(Process);
  if (!obj) return false;
  ExePath = obj->ExePath;
  Access = obj->Access;
  return true;
}

BOOL TerminateListedProcess(HANDLE Process, UINT ExitCode) {
  auto obj = HandleAs<TListedProcessObject>(Process);
  if (!obj) return false;
  if (!(obj->Access & PROCESS_TERMINATE)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  if (obj->Local) return TerminateProcess(obj->Local, ExitCode);
  // The signal goes to the process that the descriptor pins, even if the id has been reused. A
  // process killed this way ends by SIGKILL, so `ExitCode` has an effect on local ones only.
  if (syscall(SYS_pidfd_send_signal, obj->PidFd, SIGKILL, nullptr, 0) != 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  // A killed process cannot call LeaveProcessTable itself.
  std::remove(EntryFile(obj->Pid).c_str());
  return true;
}

// ---- privileges -------------------------------------------------------------------------
BOOL LookupPrivilegeValueA(const std::string& SystemName, const std::string& Name, LUID& Luid) {
  // Only the local system, an empty SystemName, is served; with another name even a known
  // privilege is not found.
  const TPrivilegeName* p = SystemName.empty() ? FindPrivilege(Name) : nullptr;
  if (!p) {
    SetLastError(ERROR_NO_SUCH_PRIVILEGE);
    return false;
  }
  Luid = LUID{p->Value, 0};
  return true;
}

BOOL AdjustTokenPrivileges(HANDLE Token, BOOL DisableAll, const TOKEN_PRIVILEGES* NewState, DWORD BufferLength,
                           TOKEN_PRIVILEGES* PreviousState, DWORD* ReturnLength) {
  // The token only has to be a known handle. The sets belong to the process, so each token shows
  // and changes the same state.
  if (!LookupHandle(Token)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  std::lock_guard<std::mutex> g(gPrivilegeMutex);
  // Switches everything off but leaves Held alone, so the privileges can be enabled again later.
  // NewState is not looked at and PreviousState not filled.
  if (DisableAll) {
    Enabled().clear();
    SetLastError(ERROR_SUCCESS);
    return true;
  }
  if (!NewState) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  // At most the first entry is worked on, whatever count the caller gives.
  DWORD count = std::min<DWORD>(NewState->PrivilegeCount, 1);
  if (ReturnLength) *ReturnLength = sizeof(TOKEN_PRIVILEGES);
  // Cleared first, so that a privilege that is not held leaves a count of 0, meaning nothing was
  // changed.
  if (PreviousState && BufferLength >= sizeof(TOKEN_PRIVILEGES)) *PreviousState = TOKEN_PRIVILEGES();
  bool allAssigned = true;
  for (DWORD i = 0; i < count; ++i) {
    DWORD id = NewState->Privileges[i].Luid.LowPart;
    if (!Held().count(id)) {
      allAssigned = false;
      continue;
    }
    if (PreviousState && BufferLength >= sizeof(TOKEN_PRIVILEGES)) {
      PreviousState->PrivilegeCount = 1;
      PreviousState->Privileges[0].Luid = NewState->Privileges[i].Luid;
      // Noted before the change below, so passing PreviousState back as NewState restores the old
      // setting.
      PreviousState->Privileges[0].Attributes = Enabled().count(id) ? SE_PRIVILEGE_ENABLED : 0;
    }
    if (NewState->Privileges[i].Attributes & SE_PRIVILEGE_ENABLED)
      Enabled().insert(id);
    else
      Enabled().erase(id);
  }
  // The result is true even when the privilege is not held; callers have to look at the last error
  // to tell the two apart.
  SetLastError(allAssigned ? ERROR_SUCCESS : ERROR_NOT_ALL_ASSIGNED);
  return true;
}

// Replaces the held set and leaves everything switched off, change notify included. Names missing
// from the table are skipped without an error.
void SetHeldPrivileges(const std::vector<std::string>& Names) {
  std::lock_guard<std::mutex> g(gPrivilegeMutex);
  Held().clear();
  Enabled().clear();
  for (const auto& n : Names)
    if (const TPrivilegeName* p = FindPrivilege(n)) Held().insert(p->Value);
}

void ResetHeldPrivileges() {
  std::lock_guard<std::mutex> g(gPrivilegeMutex);
  Held() = kAdministratorPrivileges;
  Enabled() = {23};
}

bool PrivilegeEnabled(const std::string& Name) {
  const TPrivilegeName* p = FindPrivilege(Name);
  std::lock_guard<std::mutex> g(gPrivilegeMutex);
  // An unknown name gives false, as does a privilege that is held but switched off.
  return p && Held().count(p->Value) && Enabled().count(p->Value);
}

}  // namespace qz::platform
