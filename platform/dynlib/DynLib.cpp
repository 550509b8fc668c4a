/*
 * Emulates the Windows library loading calls on top of dlopen, with tables of in-process functions
 * standing in for some system libraries. LoadLibrary checks the folded name against the missing
 * set, the built-in tables and the name map in that order, and only then goes to the file system.
 * The handle it returns is either a table's address or a dlopen handle, and GetProcAddress and
 * FreeLibrary tell them apart through the registry's handle set. One mutex guards all of this
 * shared state.
 */
#include "platform/dynlib/DynLib.h"

#include <dlfcn.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "platform/dynlib/RegExLib.h"
#include "platform/win/IpHlpApi.h"
#include "platform/win/KnownFolders.h"
#include "platform/win/Psapi.h"
#include "platform/win/Services.h"
#include "platform/win/WinTypes.h"

namespace qz::platform {

namespace {

// Library names are compared without regard to ASCII letter case, so the registry's keys must go
// through here both when stored and when looked up.
std::string Folded(const std::string& s) {
  std::string r = s;
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return r;
}

struct BuiltIn {
  std::map<std::string, void*> Entries;
};

struct Registry {
  std::mutex Lock;
  std::map<std::string, std::string> Names;  // folded system name -> Linux file
  std::set<std::string> Missing;             // folded names
  std::map<std::string, BuiltIn*> BuiltIns;  // folded name -> current table
  // Every table ever registered; handles point at them, so they live on.
  std::vector<std::unique_ptr<BuiltIn>> Tables;
  std::set<const void*> Handles;

  // The caller must hold Lock once the registry is shared. Registering a name again adds a new
  // table, while handles from earlier loads keep resolving in the old one.
  void Register(const std::string& Name, const std::map<std::string, void*>& Entries) {
    const std::string key = Folded(Name);
    // An empty table withdraws the name from later loads, but the old table and its handle stay
    // valid.
    if (Entries.empty()) {
      BuiltIns.erase(key);
      return;
    }
    Tables.push_back(std::make_unique<BuiltIn>(BuiltIn{Entries}));
    BuiltIns[key] = Tables.back().get();
    Handles.insert(Tables.back().get());
  }
};

bool IsFile(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Where Windows looks for a bare library name before the system's own search.
std::string SearchBareName(const std::string& name) {
  std::string program = GetModuleFileName();
  const size_t slash = program.rfind('/');
  std::vector<std::string> folders;
  // The slash is kept, so "/opt/app/run" gives "/opt/app/". This folder is searched first, then
  // System32, then the current directory.
  if (slash != std::string::npos) folders.push_back(program.substr(0, slash + 1));
  folders.push_back(QZRoot() + "/Windows/System32/");
  folders.push_back("./");
  for (const auto& folder : folders)
    if (IsFile(folder + name)) return folder + name;
  // The bare name lets dlopen do its own search.
  return name;
}

// The libraries the system binds by name and where glibc-based Linux has them.
Registry& TheRegistry() {
  // The static's initialiser runs once even with several threads arriving, and nobody else can see
  // the registry yet, so Register needs no lock here. The object is never deleted.
  static Registry* r = [] {
    auto* reg = new Registry;
    // iconv is part of glibc: every name the charset binding tries is libc.
    reg->Names["libiconv.dll"] = "libc.so.6";
    reg->Names["libiconv2.dll"] = "libc.so.6";
    reg->Names["iconv.dll"] = "libc.so.6";
    // The database packs bound by name: unixODBC and the Firebird client.
    reg->Names["odbc32.dll"] = "libodbc.so.2";
    reg->Names["fbclient.dll"] = "libfbclient.so.2";
    // Stand-ins that live in this process.
    reg->Register("regex.dll", RegExLibraryEntries());
    reg->Register("iphlpapi.dll", IpHlpApiEntries());
    reg->Register("psapi.dll", psapi::PsapiEntries());
    reg->Register("advapi32.dll", {{"ChangeServiceConfig2A", reinterpret_cast<void*>(&ChangeServiceConfig2A)}});
    return reg;
  }();
  return *r;
}

}  // namespace

HMODULE LoadLibrary(const std::string& Name) {
  if (Name.empty()) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  std::string file;
  bool mapped = false;
  {
    // The lock covers only the lookups and is released before dlopen. Library initialisers run
    // inside dlopen, and one that called back into these functions would deadlock on the
    // non-recursive mutex.
    Registry& reg = TheRegistry();
    std::lock_guard<std::mutex> guard(reg.Lock);
    const std::string key = Folded(Name);
    // Tested first, so a name marked missing fails even when it is built in or mapped.
    if (reg.Missing.count(key)) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return nullptr;
    }
    auto builtIn = reg.BuiltIns.find(key);
    if (builtIn != reg.BuiltIns.end()) return builtIn->second;
    auto it = reg.Names.find(key);
    mapped = it != reg.Names.end();
    file = mapped ? it->second : Name;
  }
  // Only unmapped names without a path are searched for; mapped names go straight to the system's
  // search.
  if (!mapped && file.find('/') == std::string::npos && file.find('\\') == std::string::npos)
    file = SearchBareName(file);
  // RTLD_NOW makes unresolved functions fail here rather than at their first call. RTLD_NODELETE
  // keeps the code in memory after dlclose, so function pointers already fetched stay valid.
  HMODULE lib = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (lib == nullptr) SetLastError(ERROR_MOD_NOT_FOUND);
  return lib;
}

void* GetProcAddress(HMODULE Module, const std::string& Name) {
  if (Module == nullptr || Name.empty()) return nullptr;
  {
    Registry& reg = TheRegistry();
    std::lock_guard<std::mutex> guard(reg.Lock);
    // The cast is valid only for handles in this set; any other handle belongs to dlopen. Unlike
    // library names, function names in a table must match in letter case.
    if (reg.Handles.count(Module)) {
      const auto& entries = static_cast<const BuiltIn*>(Module)->Entries;
      auto it = entries.find(Name);
      return it == entries.end() ? nullptr : it->second;
    }
  }
  return dlsym(Module, Name.c_str());
}

void FreeLibrary(HMODULE Module) {
  if (Module == nullptr) return;
  {
    Registry& reg = TheRegistry();
    std::lock_guard<std::mutex> guard(reg.Lock);
    // Tables are not counted per load and live on, so there is nothing to release, and their
    // addresses must not reach dlclose.
    if (reg.Handles.count(Module)) return;
  }
  dlclose(Module);
}

void RegisterBuiltInLibrary(const std::string& Name, const std::map<std::string, void*>& Entries) {
  Registry& reg = TheRegistry();
  std::lock_guard<std::mutex> guard(reg.Lock);
  reg.Register(Name, Entries);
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
  // A name without a mapping comes back as given, with its letter case kept. Built-in tables and
  // missing marks are not consulted.
  return it == reg.Names.end() ? Name : it->second;
}

void SetLibraryMissing(const std::string& Name, bool Missing) {
  Registry& reg = TheRegistry();
  std::lock_guard<std::mutex> guard(reg.Lock);
  // The mark affects only later loads; handles already given out keep working. Removing it brings
  // back whatever table or mapping the name had.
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
