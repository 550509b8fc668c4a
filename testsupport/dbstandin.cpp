// A stand-in for the server's account database library, loaded by the
// database binding as "db.dll" (tests copy this shared library under that
// name into the folders the binding searches). It exports what the server
// runtime and the server log call, and appends one line per call to
// $QZ_ROOT/dbstandin.log: the export's name and its arguments separated by
// tabs; byte blocks in hexadecimal, tab, CR, LF and "\" in texts escaped as
// \t, \r, \n and \\. Every other export of the real library is absent.
//
//   bool DBSetConnection(const void* Settings, int32_t SettingsSize)
//   bool DBLoadConfig(char* BaseFolder, int32_t BaseFolderSize)
//        fills the folder this file lies in (its parent when that folder is
//        "lib"), with a trailing "/"; False when it does not fit
//   bool DBDoLog(const void* Settings, int32_t SettingsSize, int32_t Service,
//                int32_t Level, const char* Suffix, const char* Account,
//                const char* ThreadId, const char* Time, const char* Text)
#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>

namespace {

std::mutex LogLock;

std::string Hex(const void* data, int32_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (int32_t i = 0; bytes != nullptr && i < size; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

std::string Escaped(const char* text) {
  std::string out;
  for (const char* p = text ? text : ""; *p; ++p) {
    switch (*p) {
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\\': out += "\\\\"; break;
      default: out += *p;
    }
  }
  return out;
}

void Record(const std::string& line) {
  const char* root = std::getenv("QZ_ROOT");
  std::string path = root && *root ? root : std::string(std::getenv("HOME") ? std::getenv("HOME") : "/tmp") + "/.qz";
  std::lock_guard<std::mutex> guard(LogLock);
  std::ofstream(path + "/dbstandin.log", std::ios::app) << line << "\n";
}

// The folder of this library, with a trailing "/".
std::string OwnFolder() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&OwnFolder), &info) == 0 || info.dli_fname == nullptr) return "";
  std::string path = info.dli_fname;
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "./" : path.substr(0, slash + 1);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) bool DBSetConnection(const void* Settings, int32_t SettingsSize) {
  Record("DBSetConnection\t" + Hex(Settings, SettingsSize));
  return true;
}

__attribute__((visibility("default"))) bool DBLoadConfig(char* BaseFolder, int32_t BaseFolderSize) {
  std::string folder = OwnFolder();
  if (folder.size() >= 5 && folder.compare(folder.size() - 5, 5, "/lib/") == 0) folder.resize(folder.size() - 4);
  Record("DBLoadConfig\t" + std::to_string(BaseFolderSize));
  if (BaseFolder == nullptr || BaseFolderSize <= 0 || folder.size() >= static_cast<size_t>(BaseFolderSize))
    return false;
  std::memcpy(BaseFolder, folder.c_str(), folder.size() + 1);
  return true;
}

__attribute__((visibility("default"))) bool DBDoLog(const void* Settings, int32_t SettingsSize, int32_t Service,
                                                    int32_t Level, const char* Suffix, const char* Account,
                                                    const char* ThreadId, const char* Time, const char* Text) {
  Record("DBDoLog\t" + Hex(Settings, SettingsSize) + "\t" + std::to_string(Service) + "\t" + std::to_string(Level) +
         "\t" + Escaped(Suffix) + "\t" + Escaped(Account) + "\t" + Escaped(ThreadId) + "\t" + Escaped(Time) + "\t" +
         Escaped(Text));
  return true;
}

}  // extern "C"
