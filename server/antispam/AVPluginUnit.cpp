/*
 * Sends a file through the antivirus engines that the settings switch on and merges their answers
 * into one result. A table of function pointers gives the engines a common shape, so loading,
 * scanning and unloading are loops over it. DispatcherLock covers loading and unloading and is
 * released before the antivirus pool is taken for the engine calls. A scan loads the engines
 * itself, while a repair uses avast only if it is already loaded.
 */
#include "server/antispam/AVPluginUnit.h"

#include <atomic>
#include <exception>
#include <mutex>

#include "base/GlobalLockUnit.h"
#include "base/ServerConfigUnit.h"
#include "base/ServerLogUnit.h"
#include "base/ServerRuntimeUnit.h"
#include "platform/dynlib/DynLib.h"
#include "platform/win/Processes.h"
#include "server/antispam/AV_AVG.h"
#include "server/antispam/AV_AvastUnit.h"
#include "server/antispam/AV_DKAV.h"
#include "server/antispam/AV_Symantec.h"

namespace qz {

namespace {

constexpr uint8_t ErrorLog = 12;
constexpr uint32_t ERROR_PATH_NOT_FOUND = 3;

// The dispatcher's critical section: loading, unloading and the choice of
// the avast handle that is kept.
std::recursive_mutex DispatcherLock;
// Says that loading was tried, not that it worked; AnyLoaded tells the outcome.
bool EnginesLoaded = false;  // under DispatcherLock

using TScan = TAVEngineResult (*)(const std::string& FileName, std::string& VirusName, int32_t& Findings);

// The engines in the order they are loaded and asked.
struct TEngineEntry {
  const char* Name;
  // A pointer to the setting rather than its value, so each pass over the table sees the current
  // configuration.
  uint8_t TServerConfig::*Switch;
  bool (*Load)();
  void (*Unload)();
  bool (*Loaded)();
  TScan Scan;
};
const TEngineEntry Engines[] = {
    {"avast", &TServerConfig::AVAvastEnabled, &AvastLoad, &AvastUnload, &AvastLoaded, &AvastScan},
    {"Symantec", &TServerConfig::AVSymantecEnabled, &SymantecLoad, &SymantecUnload, &SymantecLoaded, &SymantecScan},
    {"AVG", &TServerConfig::AVAVGEnabled, &AVGLoad, &AVGUnload, &AVGLoaded, &AVGScan},
    {"DKAV", &TServerConfig::AVDKAVEnabled, &DKAVLoad, &DKAVUnload, &DKAVLoaded, &DKAVScan},
};

bool AnyLoaded() {
  for (const TEngineEntry& E : Engines)
    if (E.Loaded()) return true;
  return false;
}

// Holds the antivirus pool for one call.
class TPoolGuard {
 public:
  TPoolGuard() { LockPool(PoolLocks[plAntivirus], true); }
  ~TPoolGuard() { LockPool(PoolLocks[plAntivirus], false); }
  TPoolGuard(const TPoolGuard&) = delete;
  TPoolGuard& operator=(const TPoolGuard&) = delete;
};

}  // namespace

void LogAVEngineFailure(const std::string& Engine, const std::string& Cause) {
  WriteLog(platform::GetCurrentThreadId(), ErrorLog, "SYSTEM", ShortStr("Antivirus - " + Engine + ": " + Cause), 1);
}

void* LoadAVEngineLibrary(const std::string& RelativePath) {
  // A relative name would be looked for in the working folder and the
  // library search path: only the program folder's own library is taken.
  if (AppFolder.empty()) {
    LogAPIError("LoadLibrary", ShortStr(RelativePath + " (no program folder)"), false, ERROR_PATH_NOT_FOUND);
    return nullptr;
  }
  // The two parts are joined as they stand, so AppFolder has to end with its path separator.
  const std::string Path = AppFolder + RelativePath;
  void* Library = platform::LoadLibrary(Path);
  if (Library == nullptr) LogAPIError("LoadLibrary", ShortStr(Path), false, 0);
  return Library;
}

bool LoadAVEngines() {
  std::lock_guard<std::recursive_mutex> Guard(DispatcherLock);
  if (!EnginesLoaded) {
    // Set before the attempt, so an engine that fails or throws is not loaded again on every scan.
    // An exception also ends the loop: the engines after the failing one stay unloaded until
    // UnloadAVEngines clears the flag.
    EnginesLoaded = true;
    try {
      for (const TEngineEntry& E : Engines)
        if (ServerConfig.*E.Switch == 1) E.Load();
    } catch (const std::exception& X) {
      LogAVEngineFailure("loading", X.what());
    } catch (...) {
      LogAVEngineFailure("loading", "exception");
    }
  }
  return AnyLoaded();
}

void UnloadAVEngines() {
  std::lock_guard<std::recursive_mutex> Guard(DispatcherLock);
  // Runs over every engine whatever its switch says, since a switch may have been turned off after
  // loading.
  for (const TEngineEntry& E : Engines) E.Unload();
  EnginesLoaded = false;
}

// False covers both a file without findings and a scan that failed; the caller has to look at
// avfScanFailed in Findings to tell them apart.
bool ScanFileWithEngine(const std::string& FileName, std::string& VirusName, int32_t& Findings) {
  VirusName.clear();
  Findings = 0;
  if (FileName.empty()) return false;
  bool AnyOn = false;
  for (const TEngineEntry& E : Engines)
    if (ServerConfig.*E.Switch == 1) AnyOn = true;
  // Leaving before LoadAVEngines matters: it does its work once, and a run with every switch off
  // would use up that one attempt with nothing loaded.
  if (!AnyOn) return false;
  LoadAVEngines();
  TPoolGuard Pool;
  bool Failed = false;
  for (const TEngineEntry& E : Engines) {
    if (ServerConfig.*E.Switch != 1) continue;
    if (!E.Loaded()) {
      LogAVEngineFailure(E.Name, "switched on but not loaded");
      Failed = true;
      continue;
    }
    std::string Name;
    // Starts as Failed so that an engine that throws counts as one that could not scan.
    TAVEngineResult Result = TAVEngineResult::Failed;
    try {
      Result = E.Scan(FileName, Name, Findings);
    } catch (...) {
      LogAVEngineFailure(E.Name, "exception");
    }
    if (Result == TAVEngineResult::Infected) {
      VirusName = Name;
      // A virus found outweighs earlier failures. If the engines so far left Findings at 2, the
      // result is (2 & ~0x100) | 1 = 3.
      Findings = (Findings & ~avfScanFailed) | avfInfected;
      return true;
    }
    if (Result == TAVEngineResult::Failed) Failed = true;
  }
  if (Failed) Findings |= avfScanFailed;
  return false;
}

bool RepairFileWithEngine(const std::string& FileName) {
  if (FileName.empty() || !AvastLoaded()) return false;
  TPoolGuard Pool;
  try {
    return AvastRepair(FileName);
  } catch (...) {
    return false;
  }
}

bool GetAVEngineInfo(TAVEngineInfo& Info) {
  Info = TAVEngineInfo();
  if (!LoadAVEngines()) return false;
  TPoolGuard Pool;
  bool Result = false;
  try {
    if (AvastLoaded()) Result = AvastInfo(Info);
    if (AVGLoaded()) {
      // The daemon fills a copy that starts with the avast values, so Info stays as it was when
      // AVGInfo fails.
      TAVEngineInfo Daemon = Info;
      Result = AVGInfo(Daemon);
      if (Result) Info = Daemon;
    }
  } catch (...) {
    Result = false;
  }
  return Result;
}

// The lock is recursive, so a thread holding it through this call can still call LoadAVEngines or
// UnloadAVEngines. Each call needs its UnlockAVEngines on the same thread.
void LockAVEngines() { DispatcherLock.lock(); }
void UnlockAVEngines() { DispatcherLock.unlock(); }

}  // namespace qz
