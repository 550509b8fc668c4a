// The Symantec scan-engine client library "symcsapi.dll" for the antivirus
// tests: finds the anti-virus test file's body, records every call with its
// arguments in "symcsapi.calls" beside itself, and is steered by
// "symcsapi.ctl":
//   startup N    ScanClientStartUp answers N (0)
//   found N      ScanClientScanFile answers N for an infected file (-1)
//   clean N      ScanClientScanFile answers N for a clean file (0)
//   noresult     ScanClientScanFile hands out no result
//   problem N    ScanResultGetProblem answers N (0)
//   name TEXT    the problem text ("EICAR Test String")
// Results and clients are allocated per call and must be freed by the caller.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "testsupport/avstandin_common.h"

namespace {

struct TClient {
  std::string Server;
};
struct TResult {
  bool Infected;
};

std::string Me() { return avstandin::Stem(reinterpret_cast<const void*>(&Me)); }

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int32_t ScanClientStartUp(void** Client, const char* Server) {
  const std::string Stem = Me();
  avstandin::Record(Stem, std::string("ScanClientStartUp ") + Server);
  const int Code = avstandin::Number(avstandin::Controls(Stem), "startup", 0);
  if (Code != 0) return Code;
  *Client = new TClient{Server};
  return 0;
}

__attribute__((visibility("default"))) int32_t ScanClientShutDown(void* Client) {
  avstandin::Record(Me(), "ScanClientShutDown");
  delete static_cast<TClient*>(Client);
  return 0;
}

__attribute__((visibility("default"))) int32_t ScanClientScanFile(void* Client, const char* Local, const char* Remote,
                                                                   int32_t Flags, const char* Policy, void** Result) {
  const std::string Stem = Me();
  avstandin::Record(Stem, std::string("ScanClientScanFile ") + (Client ? "set" : "nil") + " " + Local + " " + Remote +
                              " " + std::to_string(Flags) + " " + Policy);
  const auto Keys = avstandin::Controls(Stem);
  const bool Infected = avstandin::HasTestVirus(Local);
  *Result = Keys.count("noresult") ? nullptr : new TResult{Infected};
  return Infected ? avstandin::Number(Keys, "found", -1) : avstandin::Number(Keys, "clean", 0);
}

__attribute__((visibility("default"))) int32_t ScanResultGetNumProblems(void* Result, int32_t* Count) {
  avstandin::Record(Me(), "ScanResultGetNumProblems");
  *Count = static_cast<TResult*>(Result)->Infected ? 1 : 0;
  return 0;
}

__attribute__((visibility("default"))) int32_t ScanResultGetProblem(void*, int32_t Index, int32_t Attribute,
                                                                     char* Buffer, int32_t* Length) {
  const std::string Stem = Me();
  avstandin::Record(Stem, "ScanResultGetProblem " + std::to_string(Index) + " " + std::to_string(Attribute) + " " +
                              std::to_string(*Length));
  const auto Keys = avstandin::Controls(Stem);
  const int Code = avstandin::Number(Keys, "problem", 0);
  if (Code != 0) return Code;
  const std::string Name = avstandin::Text(Keys, "name", "EICAR Test String");
  const size_t N = std::min<size_t>(Name.size(), static_cast<size_t>(std::max(*Length - 1, 0)));
  std::memcpy(Buffer, Name.data(), N);
  Buffer[N] = 0;
  *Length = static_cast<int32_t>(N);
  return 0;
}

__attribute__((visibility("default"))) int32_t ScanResultsFree(void* Result) {
  avstandin::Record(Me(), "ScanResultsFree");
  delete static_cast<TResult*>(Result);
  return 0;
}

}  // extern "C"
