/*
 * Scans files through the DKAV library, which is called with fixed-size character buffers and
 * answers with a status number. Loading fills a local table, runs the engine's own initialisation
 * and only then publishes the table, so scans can rely on both having succeeded. DKAVScan calls
 * through that table without testing it or taking a lock, so it must run only between load and
 * unload.
 */
#include "server/antispam/AV_DKAV.h"

#include <atomic>
#include <cstring>
#include <exception>

#include "base/ServerConfigUnit.h"
#include "base/StringUnit.h"
#include "platform/dynlib/DynLib.h"

namespace qz {

namespace {

using TInit = int32_t (*)();
using TScanFile = int32_t (*)(char* FileName, int32_t* Status, char* Name);
using TReloadDatabase = int32_t (*)();

struct TDKAVEngine {
  void* Library = nullptr;
  TScanFile ScanFile = nullptr;
  TInit Init = nullptr;
  TReloadDatabase ReloadDatabase = nullptr;
};

TDKAVEngine Engine;  // set and cleared under the dispatcher's lock
std::atomic<bool> Loaded{false};

constexpr const char* EngineName = "DKAV";

}  // namespace

bool DKAVLoad() {
  void* Library = LoadAVEngineLibrary("DKAV.dll");
  if (Library == nullptr) return false;
  TDKAVEngine E;
  E.Library = Library;
  E.ScanFile = reinterpret_cast<TScanFile>(platform::GetProcAddress(Library, "DKAV_ScanFile"));
  E.Init = reinterpret_cast<TInit>(platform::GetProcAddress(Library, "DKAV_Init"));
  E.ReloadDatabase = reinterpret_cast<TReloadDatabase>(platform::GetProcAddress(Library, "DKAV_ReloadDatabase"));
  // ReloadDatabase is left out of the test, so a library without it still loads.
  if (E.ScanFile == nullptr || E.Init == nullptr) {
    LogAVEngineFailure(EngineName, "DKAV.dll lacks an entry point");
    platform::FreeLibrary(Library);
    return false;
  }
  bool Ready = false;
  // An exception from the initialisation is treated like an answer of 0: the library is freed and
  // Engine stays as it was.
  try {
    Ready = E.Init() != 0;
  } catch (...) {
    Ready = false;
  }
  if (!Ready) {
    LogAVEngineFailure(EngineName, "DKAV_Init failed");
    platform::FreeLibrary(Library);
    return false;
  }
  Engine = E;
  Loaded = true;
  return true;
}

void DKAVUnload() {
  // Only the call that finds Loaded set frees the library, so a repeated unload is harmless.
  if (!Loaded.exchange(false)) return;
  platform::FreeLibrary(Engine.Library);
  Engine = TDKAVEngine();
}

bool DKAVLoaded() { return Loaded; }

TAVEngineResult DKAVScan(const std::string& FileName, std::string& VirusName, int32_t& Findings) {
  // The buffer keeps a zero after the name: a longer path is never cut.
  if (FileName.size() >= DKAVBufferSize || FileName.find('\0') != std::string::npos) {
    LogAVEngineFailure(EngineName, "file name too long for the engine: '" + FileName + "'");
    return TAVEngineResult::Failed;
  }
  char Path[DKAVBufferSize];
  char Name[DKAVBufferSize];
  std::memset(Path, 0, sizeof Path);
  std::memset(Name, 0, sizeof Name);
  // The engine takes a non-const char*, so it gets a copy. At most 1024 bytes are copied, which
  // leaves the last zero standing; a name with a zero inside was refused above because the engine
  // would see only the part before it.
  std::memcpy(Path, FileName.data(), FileName.size());
  int32_t Status = 0;
  try {
    // Zero means failure here, the reverse of the avast calls.
    if (Engine.ScanFile(Path, &Status, Name) == 0) {
      LogAVEngineFailure(EngineName, "DKAV_ScanFile failed for '" + FileName + "'");
      return TAVEngineResult::Failed;
    }
  } catch (const std::exception& E) {
    LogAVEngineFailure(EngineName, std::string("exception: ") + E.what());
    return TAVEngineResult::Failed;
  } catch (...) {
    LogAVEngineFailure(EngineName, "exception");
    return TAVEngineResult::Failed;
  }
  if (Status == 1 || Status == 3) {
    const std::string Found = Trim(std::string(Name, strnlen(Name, DKAVBufferSize - 1)));
    VirusName = Found.empty() ? "Unknown Virus" : Found;
    return TAVEngineResult::Infected;
  }
  // Without PasswordProtectedIsVirus the code falls through to Clean, and the Findings bit alone
  // tells the caller about the archive.
  if (Status == 4) {
    Findings |= avfPasswordProtected;
    if (ServerConfig.PasswordProtectedIsVirus) {
      VirusName = "Password Protected";
      return TAVEngineResult::Infected;
    }
  }
  return TAVEngineResult::Clean;
}

}  // namespace qz
