/*
 * Scans and repairs files with the avast engine, whose findings come back through callbacks during
 * the scan call, not through its return code. The callbacks write to a state object found by a
 * thread-local pointer, so parallel scans keep their results apart. AvastLoad must have succeeded
 * before a scan, repair or info call, because these call through the Engine table without testing
 * it. The table, the kept handle and its claim flag are shared by all threads; AvastScan takes the
 * dispatcher's lock only to touch the handle and the flag, not while the engine works.
 */
#include "server/antispam/AV_AvastUnit.h"

#include <atomic>
#include <cstring>
#include <exception>

#include "base/ServerConfigUnit.h"
#include "base/StringUnit.h"
#include "platform/dynlib/DynLib.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"

namespace qz {

namespace {

using TProgress = int32_t (*)(void* Context, int32_t VirusId, int32_t Status, int32_t Final, int32_t* Result,
                              int32_t* Flag);
using TFilter = int32_t (*)(void* Context, const char* FileName, int32_t Flag, int64_t Size);
using TInitialize = int32_t (*)(int32_t, int32_t, int32_t, int32_t, int32_t, TProgress, TFilter, void* Context,
                                void** Handle);
using TClose = int32_t (*)(void* Handle);
using TCleanup = int32_t (*)();
using TScanReal = int32_t (*)(void* Handle, const char* FileName, int32_t* Result, int32_t Flags);
using TGetVirusDetails = int32_t (*)(void* Handle, int32_t VirusId, char* Buffer);
using TGetVpsInformation = int32_t (*)(char* Buffer);
using TRepair = int32_t (*)(void* Handle, const char* FileName, int32_t VirusId, int32_t Mode, int32_t* Out);

// The typed entries are all set while Loaded is true. Those held as void* are looked up without
// being required, so they may be null even then.
struct TAvastEngine {
  void* Library = nullptr;
  TInitialize Initialize = nullptr;
  TClose Close = nullptr;
  TCleanup Cleanup = nullptr;
  TScanReal ScanReal = nullptr;
  void* GetVirusID = nullptr;
  TGetVirusDetails GetVirusDetails = nullptr;
  void* GetVirusCount = nullptr;
  TGetVpsInformation GetVpsInformation = nullptr;
  TRepair Repair = nullptr;
  void* SetDataPath = nullptr;
  void* GetDataPath = nullptr;
};

TAvastEngine Engine;  // set and cleared under the dispatcher's lock
// Atomic, so AvastLoaded can answer without taking the lock.
std::atomic<bool> Loaded{false};
// The handle the first scan keeps, and whether a scan has claimed that role.
void* KeptHandle = nullptr;  // under the dispatcher's lock
bool KeepClaimed = false;

constexpr const char* EngineName = "avast";

// What the callbacks report for the scan running on this thread.
struct TScanState {
  int32_t VirusId = 0;
  bool PasswordProtected = false;
};
// The engine is given a null context, so this pointer is how a callback finds its scan. That works
// only for callbacks made on the thread that called ScanReal.
thread_local TScanState* CurrentScan = nullptr;

// An id counts only when Final is 0, and a later nonzero id replaces an earlier one, so the last
// reported virus is the one named. With no scan set on this thread the report is dropped.
int32_t Progress(void*, int32_t VirusId, int32_t Status, int32_t Final, int32_t*, int32_t*) {
  TScanState* State = CurrentScan;
  if (State == nullptr) return 0;
  if (Status == AvastPasswordStatus) State->PasswordProtected = true;
  if (Final == 0 && VirusId != 0) State->VirusId = VirusId;
  return 0;
}

// Answers 0 to pass a file over and 1 to have it scanned. A flagged file of exactly 16777216 bytes
// is still scanned, one byte more is not; an unflagged file is scanned at any size.
int32_t Filter(void*, const char*, int32_t Flag, int64_t Size) {
  return (Flag != 0 && Size > AvastMaxFlaggedSize) ? 0 : 1;
}

template <class T>
bool Bind(void* Library, const char* Name, T& Entry) {
  Entry = reinterpret_cast<T>(platform::GetProcAddress(Library, Name));
  return Entry != nullptr;
}

// Sets CurrentScan for the calls of one scan.
class TScanScope {
 public:
  // The destructor puts the saved pointer back even when ScanReal throws; otherwise CurrentScan
  // would go on pointing at a state whose stack frame is gone.
  explicit TScanScope(TScanState& State) : FSaved(CurrentScan) { CurrentScan = &State; }
  ~TScanScope() { CurrentScan = FSaved; }
  TScanScope(const TScanScope&) = delete;
  TScanScope& operator=(const TScanScope&) = delete;

 private:
  TScanState* FSaved;
};

// Opens a work handle; nullptr (cause logged) when the engine refuses.
void* OpenHandle() {
  void* Handle = nullptr;
  const int32_t Code = Engine.Initialize(0, -1, 33021, 0x820000, 32, &Progress, &Filter, nullptr, &Handle);
  // A zero code without a handle counts as a refusal too, so callers need to test only for
  // nullptr.
  if (Code != 0 || Handle == nullptr) {
    LogAVEngineFailure(EngineName, "avworkInitialize returned " + std::to_string(Code));
    return nullptr;
  }
  return Handle;
}

// One pass of avfilesScanReal over FileName; False (logged) when the call fails.
bool ScanOnce(void* Handle, const std::string& FileName, TScanState& State) {
  // Starting from an empty state lets AvastRepair reuse one object: its second pass must not see
  // the virus id of the first.
  State = TScanState();
  TScanScope Scope(State);
  int32_t Result[2] = {0, 0};
  const int32_t Code = Engine.ScanReal(Handle, FileName.c_str(), Result, 0);
  if (Code != 0) {
    LogAVEngineFailure(EngineName, "avfilesScanReal returned " + std::to_string(Code) + " for '" + FileName + "'");
    return false;
  }
  return true;
}

std::string VirusDetails(void* Handle, int32_t VirusId) {
  char Buffer[36];
  std::memset(Buffer, 0, sizeof Buffer);
  Engine.GetVirusDetails(Handle, VirusId, Buffer);
  // At most 30 of the 36 bytes are taken as the name. The zero fill makes a buffer the engine left
  // untouched read as empty, which gives "Unknown Virus".
  const std::string Name = Trim(std::string(Buffer, strnlen(Buffer, 30)));
  return Name.empty() ? "Unknown Virus" : Name;
}

int32_t ReadInt32(const char* P) {
  uint32_t V = 0;
  // Reads little-endian, from the highest byte down: 2C 01 00 00 gives 300. The cast to uint8_t
  // keeps a byte of 0x80 or more from being sign-extended into the bits above it.
  for (int i = 3; i >= 0; --i) V = (V << 8) | static_cast<uint8_t>(P[i]);
  return static_cast<int32_t>(V);
}

// Text of 1 to 4 decimal digits within Low..High.
bool ReadDigits(const std::string& Text, int32_t Low, int32_t High, int32_t& Value) {
  // The limit of four digits also keeps Value at 9999 or less, so the sum below cannot overflow.
  if (Text.empty() || Text.size() > 4) return false;
  Value = 0;
  for (char C : Text) {
    if (C < '0' || C > '9') return false;
    Value = Value * 10 + (C - '0');
  }
  return Value >= Low && Value <= High;
}

// "dd.mm.yyyy" in the local date format; the text itself when it is no date.
std::string LocalDate(const std::string& Text) {
  int32_t Day = 0, Month = 0, Year = 0;
  const size_t Dot1 = Text.find('.');
  const size_t Dot2 = Dot1 == std::string::npos ? Dot1 : Text.find('.', Dot1 + 1);
  platform::TDateTime D = 0;
  // The ranges alone would let "31.02.2007" through; TryEncodeDate refuses it and the text is
  // returned as it came. A third dot ends up in the year part and fails the digit test.
  if (Dot2 != std::string::npos && ReadDigits(Text.substr(0, Dot1), 1, 31, Day) &&
      ReadDigits(Text.substr(Dot1 + 1, Dot2 - Dot1 - 1), 1, 12, Month) &&
      ReadDigits(Text.substr(Dot2 + 1), 1, 9999, Year) && platform::TryEncodeDate(Year, Month, Day, D))
    return platform::FormatDateTime("ddddd", D);
  return Text;
}

}  // namespace

bool AvastLoad() {
  void* Library = LoadAVEngineLibrary("avast/aswengin.dll");
  if (Library == nullptr) return false;
  TAvastEngine E;
  E.Library = Library;
  // The chain stops at the first missing name. Everything goes into the local E, so a failed load
  // leaves Engine as it was.
  const bool Bound = Bind(Library, "avworkInitialize", E.Initialize) && Bind(Library, "avworkClose", E.Close) &&
                     Bind(Library, "avworkCleanup", E.Cleanup) && Bind(Library, "avfilesScanReal", E.ScanReal) &&
                     Bind(Library, "avscanGetVirusDetails", E.GetVirusDetails) &&
                     Bind(Library, "avscanGetVpsInformation", E.GetVpsInformation) &&
                     Bind(Library, "avscanRepair", E.Repair);
  if (!Bound) {
    LogAVEngineFailure(EngineName, "aswengin.dll lacks an entry point");
    platform::FreeLibrary(Library);
    return false;
  }
  E.GetVirusID = platform::GetProcAddress(Library, "avscanGetVirusID");
  E.GetVirusCount = platform::GetProcAddress(Library, "avscanGetVirusCount");
  E.SetDataPath = platform::GetProcAddress(Library, "fsSetAvastDataPath");
  E.GetDataPath = platform::GetProcAddress(Library, "fsGetAvastDataPath");
  Engine = E;
  KeptHandle = nullptr;
  KeepClaimed = false;
  // Set last, after the table and the handle state are in place, so that a thread seeing true
  // finds them filled.
  Loaded = true;
  return true;
}

void AvastUnload() {
  // The exchange lets one caller through; a second unload, or one without a load, does nothing.
  if (!Loaded.exchange(false)) return;
  // The handle is closed before the cleanup, and both come before FreeLibrary, since they run code
  // inside the library. Exceptions are swallowed so that the library is still freed.
  try {
    if (KeptHandle != nullptr) Engine.Close(KeptHandle);
    Engine.Cleanup();
  } catch (...) {
  }
  KeptHandle = nullptr;
  KeepClaimed = false;
  platform::FreeLibrary(Engine.Library);
  Engine = TAvastEngine();
}

bool AvastLoaded() { return Loaded; }

TAVEngineResult AvastScan(const std::string& FileName, std::string& VirusName, int32_t& Findings) {
  bool Keep = false;
  LockAVEngines();
  // The role is claimed before the handle is opened, so two scans starting together cannot both
  // keep theirs. The lock is released before the slow work begins.
  if (!KeepClaimed) {
    KeepClaimed = true;
    Keep = true;
  }
  UnlockAVEngines();
  void* Handle = nullptr;
  TAVEngineResult Result = TAVEngineResult::Failed;
  try {
    Handle = OpenHandle();
    if (Handle != nullptr) {
      TScanState State;
      if (ScanOnce(Handle, FileName, State)) {
        // A virus id takes precedence over a password report. For a password-protected archive the
        // Findings bit is set whatever the setting says; only the verdict depends on
        // PasswordProtectedIsVirus.
        Result = TAVEngineResult::Clean;
        if (State.VirusId != 0) {
          VirusName = VirusDetails(Handle, State.VirusId);
          Result = TAVEngineResult::Infected;
        } else if (State.PasswordProtected) {
          Findings |= avfPasswordProtected;
          if (ServerConfig.PasswordProtectedIsVirus) {
            VirusName = "Password Protected";
            Result = TAVEngineResult::Infected;
          }
        }
      }
    }
  } catch (const std::exception& E) {
    LogAVEngineFailure(EngineName, std::string("exception: ") + E.what());
    // Needed because Result may already be Clean when VirusDetails throws.
    Result = TAVEngineResult::Failed;
  } catch (...) {
    LogAVEngineFailure(EngineName, "exception");
    Result = TAVEngineResult::Failed;
  }
  // The handle is kept even if the scan itself failed; what matters is that it was opened.
  // AvastUnload closes it later.
  if (Handle != nullptr && Keep) {
    LockAVEngines();
    KeptHandle = Handle;
    UnlockAVEngines();
  } else {
    if (Keep) {
      // The first scan got no handle: the next one keeps its own.
      LockAVEngines();
      KeepClaimed = false;
      UnlockAVEngines();
    }
    if (Handle != nullptr) {
      try {
        Engine.Close(Handle);
      } catch (...) {
      }
    }
  }
  return Result;
}

// Works on one handle in three steps: scan for the virus id, repair with that id, then scan again.
// A file without a virus gives false, as nothing was repaired. The handle is never kept, so the
// claim flag plays no part here.
bool AvastRepair(const std::string& FileName) {
  bool Repaired = false;
  void* Handle = nullptr;
  try {
    Handle = OpenHandle();
    if (Handle == nullptr) return false;
    TScanState State;
    if (ScanOnce(Handle, FileName, State) && State.VirusId != 0) {
      int32_t Out = 0;
      if (Engine.Repair(Handle, FileName.c_str(), State.VirusId, 1, &Out) == 0 && ScanOnce(Handle, FileName, State) &&
          State.VirusId == 0)
        Repaired = true;
    }
  } catch (...) {
    Repaired = false;
  }
  if (Handle != nullptr) {
    try {
      Engine.Close(Handle);
    } catch (...) {
    }
  }
  return Repaired;
}

bool AvastInfo(TAVEngineInfo& Info) {
  // The 23 bytes are read as numbers at offsets 4 and 8 and a date text from offset 12, whose 11
  // bytes reach exactly to the end of the buffer.
  char Buffer[23];
  std::memset(Buffer, 0, sizeof Buffer);
  try {
    if (Engine.GetVpsInformation(Buffer) != 0) return false;
  } catch (...) {
    return false;
  }
  const int32_t Version = ReadInt32(Buffer + 4);
  // Only the low two bytes are shown, high one first: 0x0702 becomes "7-2".
  Info.Version = std::to_string((Version >> 8) & 0xFF) + "-" + std::to_string(Version & 0xFF);
  Info.Count = ReadInt32(Buffer + 8);
  Info.Date = LocalDate(Trim(std::string(Buffer + 12, strnlen(Buffer + 12, 11)))).substr(0, 31);
  return true;
}

}  // namespace qz
