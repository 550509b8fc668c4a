// A scanner function library for the antivirus check's tests: AVScanFile
// reads the file and reports the EICAR test string as infected, with the
// name "Eicar-Test-Signature". UserData picks a behaviour:
//   0  scan as above
//   1  fail (answer 1, nothing scanned)
//   2  report infection with a name that fills the whole 1024-byte buffer
//      ("V" repeated, no NUL inside the buffer)
//   3  report infection with an empty name
// Every call is appended to "<library>.calls" beside the library as the
// file name and UserData, one line each.
#include <dlfcn.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace {

constexpr size_t kNameSize = 1024;
constexpr const char* kEicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

std::string OwnPath() {
  Dl_info Info{};
  if (dladdr(reinterpret_cast<void*>(&OwnPath), &Info) == 0 || Info.dli_fname == nullptr) return "";
  return Info.dli_fname;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t AVScanFile(const char* FileName, int32_t UserData,
                                                                     int32_t* Status, char* NameBuffer) {
  std::ofstream(OwnPath() + ".calls", std::ios::app) << FileName << " " << UserData << "\n";
  *Status = 0;
  if (UserData == 1) return 1;
  if (UserData == 2) {
    std::memset(NameBuffer, 'V', kNameSize);
    *Status = 1;
    return 0;
  }
  if (UserData == 3) {
    *Status = 1;
    return 0;
  }
  std::ifstream In(FileName, std::ios::binary);
  if (!In) return 2;
  const std::string Bytes((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  if (Bytes.find(kEicar) != std::string::npos) {
    *Status = 1;
    std::strcpy(NameBuffer, "Eicar-Test-Signature");
  }
  return 0;
}
