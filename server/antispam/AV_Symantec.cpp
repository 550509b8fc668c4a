/*
 * Has files scanned by a scan server through the Symantec client library. Loading binds the entry
 * points and settles the server address; after that each scan starts its own client, sends one
 * file and releases the result and the client again. Scans share only the entry table and the
 * address, and they read both without a lock, so loading must be finished before the first scan
 * and unloading must wait for the last.
 */
#include "server/antispam/AV_Symantec.h"

#include <atomic>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>

#include "base/ServerRuntimeUnit.h"
#include "base/StringUnit.h"
#include "platform/dynlib/DynLib.h"

namespace qz {

// SymantecLoad may replace this text; each scan passes the current value to ScanClientStartUp.
std::string SymantecServer = "server:127.0.0.1:1344";

namespace {

using TStartUp = int32_t (*)(void** Client, const char* Server);
using TShutDown = int32_t (*)(void* Client);
using TScanFile = int32_t (*)(void* Client, const char* Local, const char* Remote, int32_t Flags, const char* Policy,
                              void** Result);
using TGetNumProblems = int32_t (*)(void* Result, int32_t* Count);
using TGetProblem = int32_t (*)(void* Result, int32_t Index, int32_t Attribute, char* Buffer, int32_t* Length);
using TResultsFree = int32_t (*)(void* Result);

struct TSymantecEngine {
  void* Library = nullptr;
  TGetNumProblems GetNumProblems = nullptr;
  TGetProblem GetProblem = nullptr;
  TResultsFree ResultsFree = nullptr;
  TStartUp StartUp = nullptr;
  TShutDown ShutDown = nullptr;
  TScanFile ScanFile = nullptr;
};

TSymantecEngine Engine;  // set and cleared under the dispatcher's lock
std::atomic<bool> Loaded{false};

constexpr const char* EngineName = "Symantec";
constexpr int32_t ProblemBufferSize = 512;

template <class T>
bool Bind(void* Library, const char* Name, T& Entry) {
  Entry = reinterpret_cast<T>(platform::GetProcAddress(Library, Name));
  return Entry != nullptr;
}

// The first problem of Result as a virus name; "Unknown Virus" when the
// library gives none.
std::string ProblemName(void* Result) {
  int32_t Count = 0;
  Engine.GetNumProblems(Result, &Count);
  char Buffer[ProblemBufferSize + 1];
  std::memset(Buffer, 0, sizeof Buffer);
  // Goes in as the room available and is read back afterwards. The buffer is one byte larger, so a
  // text filling all 512 bytes still has a zero behind it.
  int32_t Length = ProblemBufferSize;
  if (Engine.GetProblem(Result, 0, 1, Buffer, &Length) != 0) return "Unknown Virus";
  // A length outside 0 to 512 is not used as it stands: 700 becomes 512, and strnlen then stops at
  // the first zero. A length of 0 leaves the name empty, which gives "Unknown Virus".
  if (Length < 0 || Length > ProblemBufferSize) Length = ProblemBufferSize;
  const std::string Name = Trim(std::string(Buffer, strnlen(Buffer, static_cast<size_t>(Length))));
  return Name.empty() ? "Unknown Virus" : Name;
}

}  // namespace

bool SymantecLoad() {
  void* Library = LoadAVEngineLibrary("symcsapi/symcsapi.dll");
  if (Library == nullptr) return false;
  TSymantecEngine E;
  E.Library = Library;
  // All six entry points are required. They are bound into the local E, so a failure leaves Engine
  // untouched.
  if (!(Bind(Library, "ScanResultGetNumProblems", E.GetNumProblems) &&
        Bind(Library, "ScanResultGetProblem", E.GetProblem) && Bind(Library, "ScanResultsFree", E.ResultsFree) &&
        Bind(Library, "ScanClientStartUp", E.StartUp) && Bind(Library, "ScanClientShutDown", E.ShutDown) &&
        Bind(Library, "ScanClientScanFile", E.ScanFile))) {
    LogAVEngineFailure(EngineName, "symcsapi.dll lacks an entry point");
    platform::FreeLibrary(Library);
    return false;
  }
  // Trimming removes the line break an editor leaves at the end of the file. If the file cannot be
  // opened, the address stays as it is.
  std::ifstream In(AppFolder + "symcsapi/symcsapi.dat", std::ios::binary);
  if (In) SymantecServer = Trim(std::string(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>()));
  Engine = E;
  Loaded = true;
  return true;
}

void SymantecUnload() {
  // Clears the flag before freeing, so SymantecLoaded already answers false while the library goes
  // away.
  if (!Loaded.exchange(false)) return;
  platform::FreeLibrary(Engine.Library);
  Engine = TSymantecEngine();
}

bool SymantecLoaded() { return Loaded; }

// Leaves the findings parameter unnamed because this engine sets no Findings bits. VirusName is
// written only for an infected file.
TAVEngineResult SymantecScan(const std::string& FileName, std::string& VirusName, int32_t&) {
  // Both pointers live outside the try block, so the release at the end can reach them after an
  // exception as well.
  void* Client = nullptr;
  void* Result = nullptr;
  TAVEngineResult Outcome = TAVEngineResult::Failed;
  try {
    const int32_t Started = Engine.StartUp(&Client, SymantecServer.c_str());
    if (Started != 0) {
      LogAVEngineFailure(EngineName, "ScanClientStartUp returned " + std::to_string(Started));
    } else {
      const int32_t Code = Engine.ScanFile(Client, FileName.c_str(), FileName.c_str(), 0, "ScanOnly:1", &Result);
      if (Code == 0) {
        // The codes -1 and -3 count as infected only with a result object, since the virus name is
        // read from it; without one the scan fails and the log says so.
        Outcome = TAVEngineResult::Clean;
      } else if ((Code == -1 || Code == -3) && Result != nullptr) {
        VirusName = ProblemName(Result);
        Outcome = TAVEngineResult::Infected;
      } else {
        LogAVEngineFailure(EngineName, "ScanClientScanFile returned " + std::to_string(Code) + " for '" + FileName +
                                           "'" + (Result == nullptr ? " without a result" : ""));
      }
    }
  } catch (const std::exception& E) {
    LogAVEngineFailure(EngineName, std::string("exception: ") + E.what());
    Outcome = TAVEngineResult::Failed;
  } catch (...) {
    LogAVEngineFailure(EngineName, "exception");
    Outcome = TAVEngineResult::Failed;
  }
  // The result is freed before the client it came from is shut down. This also runs after a failed
  // scan, and an exception here is dropped so that it cannot change the verdict already reached.
  try {
    if (Result != nullptr) Engine.ResultsFree(Result);
    if (Client != nullptr) Engine.ShutDown(Client);
  } catch (...) {
  }
  return Outcome;
}

}  // namespace qz
