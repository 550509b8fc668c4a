#include "platform/dynlib/DynLib.h"

#include <dlfcn.h>

#include <map>
#include <mutex>
#include <set>

namespace qz::platform {

namespace {

std::string Folded(const std::string& s) {
  std::string r = s;
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return r;
}

struct Registry {
  std::mutex Lock;
  std::map<std::string, std::string> Names;  // folded system name -> Linux file
  std::set<std::string> Missing;             // folded names
};

// The libraries the system binds by name and where glibc-based Linux has them.
Registry& TheRegistry() {
  static Registry* r = [] {
    auto* reg = new Registry;
    // iconv is part of glibc: every name the charset binding tries is libc.
    reg->Names["libiconv.dll"] = "libc.so.6";
    reg->Names["libiconv2.dll"] = "libc.so.6";
    reg->Names["iconv.dll"] = "libc.so.6";
    return reg;
  }();
  return *r;
}

}  // namespace

HMODULE LoadLibrary(const std::string& Name) {
  if (Name.empty()) return nullptr;
  std::string file;
  {
    Registry& reg = TheRegistry();
    std::lock_guard<std::mutex> guard(reg.Lock);
    const std::string key = Folded(Name);
    if (reg.Missing.count(key)) return nullptr;
    auto it = reg.Names.find(key);
    file = it == reg.Names.end() ? Name : it->second;
  }
  return dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
}

void* GetProcAddress(HMODULE Module, const std::string& Name) {
  if (Module == nullptr || Name.empty()) return nullptr;
  return dlsym(Module, Name.c_str());
}

void FreeLibrary(HMODULE Module) {
  if (Module != nullptr) dlclose(Module);
}

void MapLibraryName(const std::string& Name, const std::string& LinuxName) {
  Registry& reg = TheRegistry();
  std::lock_guard<std::mutex> guard(reg.Lock);
  if (LinuxName.empty())
    reg.Names.erase(Folded(Name));
  else
    reg.Names[Folded(Name)] = LinuxName;
}

std::string MappedLibraryName(const std::string& Name) {
  Registry& reg = TheRegistry();
  std::lock_guard<std::mutex> guard(reg.Lock);
  auto it = reg.Names.find(Folded(Name));
  return it == reg.Names.end() ? Name : it->second;
}

void SetLibraryMissing(const std::string& Name, bool Missing) {
  Registry& reg = TheRegistry();
  std::lock_guard<std::mutex> guard(reg.Lock);
  if (Missing)
    reg.Missing.insert(Folded(Name));
  else
    reg.Missing.erase(Folded(Name));
}

void ClearMissingLibraries() {
  Registry& reg = TheRegistry();
  std::lock_guard<std::mutex> guard(reg.Lock);
  reg.Missing.clear();
}

}  // namespace qz::platform
