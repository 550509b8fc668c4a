// The DKAV engine library "DKAV.dll" for the antivirus tests, over
// libclamav. DKAV_Init loads only the signature database named on the first
// line of "DKAV.dat" beside the library (a file or a folder of the test's
// own signatures; nothing else is read) and answers False without it. A
// scan runs with every parser and the encrypted-archive heuristic on:
// status 1 and the signature name for a hit, 4 for
// "Heuristics.Encrypted.*", else 0; a libclamav error answers False. Every
// call is recorded in "DKAV.calls"; "DKAV.ctl" steers it:
//   fail         DKAV_ScanFile answers False
//   status N     DKAV_ScanFile answers status N (name "Forced") whatever it finds
#include <clamav.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>

#include "testsupport/avstandin_common.h"

namespace {

std::mutex EngineLock;
cl_engine* Engine = nullptr;  // under EngineLock until compiled, then read only

std::string Me() { return avstandin::Stem(reinterpret_cast<const void*>(&Me)); }

void PutName(char* Buffer, const std::string& Name) {
  const size_t N = std::min<size_t>(Name.size(), 1024);
  std::memcpy(Buffer, Name.data(), N);
  Buffer[N] = 0;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int32_t DKAV_Init() {
  const std::string Stem = Me();
  avstandin::Record(Stem, "DKAV_Init");
  std::lock_guard<std::mutex> Guard(EngineLock);
  if (Engine != nullptr) return 1;
  std::ifstream In(Stem + ".dat");
  std::string Database;
  std::getline(In, Database);
  if (Database.empty() || cl_init(CL_INIT_DEFAULT) != CL_SUCCESS) return 0;
  cl_engine* E = cl_engine_new();
  if (E == nullptr) return 0;
  unsigned int Signatures = 0;
  if (cl_load(Database.c_str(), E, &Signatures, CL_DB_STDOPT) != CL_SUCCESS || cl_engine_compile(E) != CL_SUCCESS) {
    cl_engine_free(E);
    return 0;
  }
  Engine = E;
  return 1;
}

__attribute__((visibility("default"))) int32_t DKAV_ScanFile(char* FileName, int32_t* Status, char* Name) {
  const std::string Stem = Me();
  avstandin::Record(Stem, std::string("DKAV_ScanFile ") + FileName);
  const auto Keys = avstandin::Controls(Stem);
  if (Keys.count("fail")) return 0;
  if (Keys.count("status")) {
    *Status = avstandin::Number(Keys, "status", 0);
    PutName(Name, "Forced");
    return 1;
  }
  cl_engine* E;
  {
    std::lock_guard<std::mutex> Guard(EngineLock);
    E = Engine;
  }
  if (E == nullptr) return 0;
  cl_scan_options Options;
  std::memset(&Options, 0, sizeof Options);
  Options.general = CL_SCAN_GENERAL_HEURISTICS;
  Options.parse = ~0u;
  Options.heuristic = CL_SCAN_HEURISTIC_ENCRYPTED_ARCHIVE;
  const char* Found = nullptr;
  unsigned long Scanned = 0;
  const cl_error_t Code = cl_scanfile(FileName, &Found, &Scanned, E, &Options);
  if (Code == CL_CLEAN) {
    *Status = 0;
    return 1;
  }
  if (Code != CL_VIRUS) return 0;
  const std::string Hit = Found ? Found : "";
  *Status = Hit.rfind("Heuristics.Encrypted", 0) == 0 ? 4 : 1;
  PutName(Name, Hit);
  return 1;
}

__attribute__((visibility("default"))) int32_t DKAV_ReloadDatabase() {
  avstandin::Record(Me(), "DKAV_ReloadDatabase");
  return 1;
}

}  // extern "C"
