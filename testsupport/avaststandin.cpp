// The avast engine library "aswengin.dll" for the antivirus tests: finds the
// anti-virus test file's body, records every call with its arguments in
// "aswengin.calls" beside itself, and is steered by "aswengin.ctl":
//   init N       avworkInitialize answers N (0)
//   scan N       avfilesScanReal answers N (0)
//   throw        avfilesScanReal throws
//   password     the progress callback gets status 42056 for every file
//   name TEXT    the virus details text ("EICAR-Test-File (not a virus)")
//   repair       avscanRepair empties the file's test body and answers 0 (else 1)
//   vps V C D    avscanGetVpsInformation: version V, count C, date text D
// Before scanning it asks the filter callback with flag 1 and the file's
// size; a refused file is passed over.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "testsupport/avstandin_common.h"

namespace {

using TProgress = int32_t (*)(void* Context, int32_t VirusId, int32_t Status, int32_t Final, int32_t* Result,
                              int32_t* Flag);
using TFilter = int32_t (*)(void* Context, const char* FileName, int32_t Flag, int64_t Size);

struct THandle {
  TProgress Progress;
  TFilter Filter;
  void* Context;
};

constexpr int32_t TestVirusId = 7;

std::string Me() { return avstandin::Stem(reinterpret_cast<const void*>(&Me)); }

std::string Ptr(const void* P) { return P == nullptr ? "nil" : "set"; }

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int32_t avworkInitialize(int32_t A, int32_t B, int32_t C, int32_t D,
                                                                 int32_t E, TProgress Progress, TFilter Filter,
                                                                 void* Context, void** Handle) {
  const std::string Stem = Me();
  avstandin::Record(Stem, "avworkInitialize " + std::to_string(A) + " " + std::to_string(B) + " " +
                              std::to_string(C) + " " + std::to_string(D) + " " + std::to_string(E) + " " +
                              Ptr(reinterpret_cast<const void*>(Progress)) + " " +
                              Ptr(reinterpret_cast<const void*>(Filter)) + " " + Ptr(Context));
  const int Code = avstandin::Number(avstandin::Controls(Stem), "init", 0);
  if (Code != 0) return Code;
  *Handle = new THandle{Progress, Filter, Context};
  return 0;
}

__attribute__((visibility("default"))) int32_t avworkClose(void* Handle) {
  avstandin::Record(Me(), "avworkClose");
  delete static_cast<THandle*>(Handle);
  return 0;
}

__attribute__((visibility("default"))) int32_t avworkCleanup() {
  avstandin::Record(Me(), "avworkCleanup");
  return 0;
}

__attribute__((visibility("default"))) int32_t avfilesScanReal(void* Handle, const char* FileName, int32_t* Result,
                                                                int32_t Flags) {
  const std::string Stem = Me();
  avstandin::Record(Stem, std::string("avfilesScanReal ") + FileName + " " + std::to_string(Flags));
  const auto Keys = avstandin::Controls(Stem);
  if (Keys.count("throw")) throw std::runtime_error("engine fault");
  const int Code = avstandin::Number(Keys, "scan", 0);
  if (Code != 0) return Code;
  THandle* H = static_cast<THandle*>(Handle);
  Result[0] = Result[1] = 0;
  std::error_code Error;
  const auto Size = std::filesystem::file_size(FileName, Error);
  int32_t Flag = 0;
  if (H->Filter(H->Context, FileName, 1, Error ? 0 : static_cast<int64_t>(Size)) != 0) {
    const int32_t Status = Keys.count("password") ? 42056 : 0;
    const int32_t Id = avstandin::HasTestVirus(FileName) ? TestVirusId : 0;
    H->Progress(H->Context, Id, Status, 0, Result, &Flag);
  }
  H->Progress(H->Context, 0, 0, 1, Result, &Flag);
  return 0;
}

__attribute__((visibility("default"))) int32_t avscanGetVirusID(void*, const char*, int32_t* Id) {
  *Id = TestVirusId;
  return 0;
}

__attribute__((visibility("default"))) int32_t avscanGetVirusDetails(void*, int32_t VirusId, char* Buffer) {
  const std::string Stem = Me();
  avstandin::Record(Stem, "avscanGetVirusDetails " + std::to_string(VirusId));
  // The engine fills its 36 bytes whole (no terminating zero when the name is long).
  const std::string Name = avstandin::Text(avstandin::Controls(Stem), "name", "EICAR-Test-File (not a virus)");
  std::memset(Buffer, 0, 36);
  std::memcpy(Buffer, Name.data(), std::min<size_t>(Name.size(), 36));
  return 0;
}

__attribute__((visibility("default"))) int32_t avscanGetVirusCount(void*, int32_t* Count) {
  *Count = 1;
  return 0;
}

__attribute__((visibility("default"))) int32_t avscanGetVpsInformation(char* Buffer) {
  const std::string Stem = Me();
  avstandin::Record(Stem, "avscanGetVpsInformation");
  std::istringstream In(avstandin::Text(avstandin::Controls(Stem), "vps", "0 0 -"));
  int32_t Version = 0, Count = 0;
  std::string Date;
  In >> Version >> Count >> Date;
  std::memset(Buffer, 0, 23);
  std::memcpy(Buffer + 4, &Version, 4);
  std::memcpy(Buffer + 8, &Count, 4);
  std::memcpy(Buffer + 12, Date.data(), std::min<size_t>(Date.size(), 11));
  return 0;
}

__attribute__((visibility("default"))) int32_t avscanRepair(void*, const char* FileName, int32_t VirusId, int32_t Mode,
                                                             int32_t* Out) {
  const std::string Stem = Me();
  avstandin::Record(Stem, std::string("avscanRepair ") + FileName + " " + std::to_string(VirusId) + " " +
                              std::to_string(Mode));
  *Out = 0;
  if (!avstandin::Controls(Stem).count("repair")) return 1;
  std::string Body = avstandin::ReadAll(FileName);
  const std::string Marker = "EICAR-STANDARD-ANTIVIRUS-TEST-FILE";
  for (size_t At; (At = Body.find(Marker)) != std::string::npos;) Body.replace(At, Marker.size(), "repaired");
  std::ofstream(FileName, std::ios::binary | std::ios::trunc) << Body;
  return 0;
}

__attribute__((visibility("default"))) int32_t fsSetAvastDataPath(const char*) { return 0; }
__attribute__((visibility("default"))) int32_t fsGetAvastDataPath(char* Buffer, int32_t Size) {
  if (Size > 0) Buffer[0] = 0;
  return 0;
}

}  // extern "C"
