/*
 * Builds the environment block for spawned FastCGI processes and shuts down the pooled ones.
 * InitFastCGI creates the lock and the block, and DoneFastCGI stops everything before it frees the
 * lock. Stopping works in repeated passes: StopAllPools runs StopPass, which calls StopPool and
 * then StopProcess, until no pool is left. A busy process makes a pass fail, and once the time
 * limit is reached its busy mark is removed so that a following pass can end it.
 */
#include "server/console/FastCGI.h"

#include <algorithm>
#include <cstring>

#include "base/ServerLogUnit.h"
#include "base/StringUnit.h"
#include "platform/win/Clock.h"
#include "platform/win/Processes.h"

namespace qz {

std::string FastCGIEnvironmentSetting = kDefaultFastCGIEnvironment;
std::string FastCGIEnvironment;
std::vector<TFastCGIPool*> FastCGIPools;
std::unique_ptr<platform::TCriticalSection> PoolLock;
void (*StopPoolsWait)(uint32_t Milliseconds) = platform::Sleep;

namespace {

constexpr uint32_t kPassWaitMs = 500;
// The web service's log.
constexpr uint8_t kWebLog = 14;

// Holds PoolLock while it exists (nothing before InitFastCGI).
class TPoolGuard {
 public:
  TPoolGuard() : FLock(PoolLock.get()) {
    if (FLock) FLock->Enter();
  }
  ~TPoolGuard() {
    if (FLock) FLock->Leave();
  }
  TPoolGuard(const TPoolGuard&) = delete;
  TPoolGuard& operator=(const TPoolGuard&) = delete;

 private:
  platform::TCriticalSection* FLock;
};

// Cuts at the first "=", so "A=b=c" gives "A". Without a "=" the whole string is the name, because
// substr accepts npos as a length.
std::string NameOf(const std::string& Variable) { return Variable.substr(0, Variable.find('=')); }

// One pass over the pools, last to first; True when none is left.
bool StopPass() {
  TPoolGuard Guard;
  try {
    while (!FastCGIPools.empty()) {
      TFastCGIPool* Pool = FastCGIPools.back();
      // A failed stop leaves this pool in the list with its remaining records, so the next pass
      // continues where this one ended.
      if (!StopPool(*Pool)) return false;
      Pool->Name.clear();
      delete Pool;
      FastCGIPools.pop_back();
    }
  } catch (...) {
    return false;
  }
  return true;
}

// Takes the busy mark off every process still serving, so that the next
// pass stops it.
void ReleaseBusyProcesses() {
  TPoolGuard Guard;
  for (TFastCGIPool* Pool : FastCGIPools)
    for (size_t i = 0; i < Pool->Processes.size(); ++i) {
      TFastCGIProcess* Rec = Pool->Processes[i];
      if (!Rec || !Rec->Busy || !IsProcessRunning(*Rec)) continue;
      WriteLog(0, kWebLog, "SYSTEM",
               "FastCGI: process " + std::to_string(i + 1) + " of pool \"" + Pool->Name + "\" still busy after " +
                   std::to_string(kBusyStopLimitMs / 1000) + " s, stopped",
               1);
      Rec->Busy = false;
    }
}

}  // namespace

// The extra variables are collected first, so that the inherited ones they replace can be left out
// while copying. Names are compared with case.
bool BuildFastCGIEnvironment() {
  FastCGIEnvironment.clear();
  if (Trim(FastCGIEnvironmentSetting).empty()) return true;
  std::vector<std::string> Extra;
  size_t Start = 0;
  // Start moves one past each line end. For "A=1\nB=2" (7 characters) it goes 0, 4, 8, and 8 > 7
  // ends the loop after the last line, which needs no newline.
  while (Start <= FastCGIEnvironmentSetting.size()) {
    size_t End = FastCGIEnvironmentSetting.find('\n', Start);
    if (End == std::string::npos) End = FastCGIEnvironmentSetting.size();
    std::string Line = Trim(FastCGIEnvironmentSetting.substr(Start, End - Start));
    // A blank line would end the block early.
    if (!Line.empty()) {
      const std::string Name = NameOf(Line);
      // The last line for a name wins: "X=1" followed by "X=2" leaves just "X=2", placed at the
      // end.
      Extra.erase(std::remove_if(Extra.begin(), Extra.end(), [&](const std::string& v) { return NameOf(v) == Name; }),
                  Extra.end());
      Extra.push_back(Line);
    }
    Start = End + 1;
  }
  char* Strings = platform::GetEnvironmentStrings();
  // The strings lie one after another, each ended by a NUL, and an empty string marks the end.
  for (const char* p = Strings; *p; p += std::strlen(p) + 1) {
    const std::string Variable(p);
    const std::string Name = NameOf(Variable);
    if (std::any_of(Extra.begin(), Extra.end(), [&](const std::string& v) { return NameOf(v) == Name; })) continue;
    FastCGIEnvironment += Variable;
    FastCGIEnvironment += '\0';
  }
  platform::FreeEnvironmentStrings(Strings);
  for (const std::string& Variable : Extra) {
    FastCGIEnvironment += Variable;
    FastCGIEnvironment += '\0';
  }
  // The second NUL in a row ends the block, as in "A=1\0B=2\0\0".
  FastCGIEnvironment += '\0';
  return true;
}

// Points at the global string itself, so building or clearing the block again changes what the
// caller sees.
const std::string* EnvironmentBlock() { return FastCGIEnvironment.empty() ? nullptr : &FastCGIEnvironment; }

// A wait of 0 ms only polls: a process handle becomes signalled when the process ends, so a
// timeout means it is still running.
bool IsProcessRunning(TFastCGIProcess& Rec) {
  return Rec.ProcessHandle != 0 && platform::WaitForSingleObject(Rec.ProcessHandle, 0) == platform::WAIT_TIMEOUT;
}

bool StopProcess(TFastCGIProcess& Rec) {
  if (Rec.Busy && IsProcessRunning(Rec)) return false;
  if (Rec.Socket) {
    Rec.Socket->Close();
    delete Rec.Socket;
    Rec.Socket = nullptr;
  }
  if (Rec.ProcessHandle) {
    // A process that has ended is reaped: its id may already be another's.
    if (IsProcessRunning(Rec)) platform::TerminateProcess(Rec.ProcessHandle, 0);
    platform::DWORD ExitCode = 0;
    platform::GetExitCodeProcess(Rec.ProcessHandle, ExitCode);
    platform::CloseHandle(Rec.ProcessHandle);
  }
  if (Rec.ThreadHandle) platform::CloseHandle(Rec.ThreadHandle);
  // Zeroing the record drops the closed handles and the freed socket, so a second call finds
  // nothing to release.
  Rec = TFastCGIProcess();
  return true;
}

bool StopPool(TFastCGIPool& Pool) {
  while (!Pool.Processes.empty()) {
    TFastCGIProcess* Rec = Pool.Processes.back();
    if (Rec) {
      if (!StopProcess(*Rec)) return false;
      delete Rec;
    }
    // Removed only after its record is gone, so an early return leaves just live records in the
    // array. Empty slots are simply dropped.
    Pool.Processes.pop_back();
  }
  return true;
}

void StopAllPools() {
  const uint64_t Start = platform::GetTickCount64();
  // StopPass gives up PoolLock when it returns, so other threads can finish their work and clear
  // Busy during the wait. Once 30000 ms have passed, every further failed pass releases the busy
  // marks again, which also covers processes that became busy later.
  while (!StopPass()) {
    StopPoolsWait(kPassWaitMs);
    if (platform::GetTickCount64() - Start >= kBusyStopLimitMs) ReleaseBusyProcesses();
  }
}

void InitFastCGI() {
  PoolLock = std::make_unique<platform::TCriticalSection>();
  BuildFastCGIEnvironment();
}

void DoneFastCGI() {
  // The pools must be stopped while PoolLock still exists, because the passes enter it.
  StopAllPools();
  PoolLock.reset();
  FastCGIEnvironment.clear();
  FastCGIPools.clear();
}

}  // namespace qz
