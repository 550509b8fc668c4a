/*
 * Binds the account database library at run time and hands out its exports by index. LoadDBLibrary
 * fills one process-wide binding and sets its Loaded flag last, so DBExportAddress and
 * DBLibraryLoaded can read it without taking the lock. The lock orders loading, unbinding and
 * changes of the base folder. A folder set after a successful load no longer affects which file is
 * bound.
 */
#include "base/DBLibrary.h"

#include <array>
#include <atomic>
#include <mutex>

#include "platform/dynlib/DynLib.h"

namespace qz {

namespace pf = qz::platform;

namespace {

constexpr std::array<const char*, kDBExportCount> kExportNames = {
#define QZ_DB_EXPORT_NAME(Name) #Name,
    QZ_DB_EXPORTS(QZ_DB_EXPORT_NAME)
#undef QZ_DB_EXPORT_NAME
};

struct TDBBinding {
  std::mutex Lock;  // loading, unbinding and the base folder
  pf::HMODULE Library = nullptr;
  std::atomic<bool> Loaded{false};
  std::array<std::atomic<void*>, kDBExportCount> Entries{};
  std::string BaseFolder;
};

// Allocated once and not destroyed, so calls made during static destruction still find a valid
// object.
TDBBinding& Binding() {
  static TDBBinding* b = new TDBBinding;
  return *b;
}

}  // namespace

const char* DBExportName(TDBExport Export) {
  const auto i = static_cast<size_t>(Export);
  return i < kExportNames.size() ? kExportNames[i] : "";
}

bool LoadDBLibrary() {
  TDBBinding& b = Binding();
  if (b.Loaded.load(std::memory_order_acquire)) return true;
  std::string first;
  {
    std::lock_guard<std::mutex> guard(b.Lock);
    // Another thread may have finished loading while this one waited for the lock.
    if (b.Loaded.load(std::memory_order_relaxed)) return true;
    const std::string paths[] = {b.BaseFolder + "db.dll", b.BaseFolder + "lib/" + "db.dll", "db.dll"};
    first = paths[0];
    for (const auto& path : paths) {
      b.Library = pf::LoadLibrary(path);
      if (b.Library != nullptr) break;
    }
    if (b.Library != nullptr) {
      // Relaxed stores are enough: the release store of Loaded below publishes them to readers
      // that acquire it. A missing export is stored as null.
      for (size_t i = 0; i < kExportNames.size(); ++i)
        b.Entries[i].store(pf::GetProcAddress(b.Library, kExportNames[i]), std::memory_order_relaxed);
      b.Loaded.store(true, std::memory_order_release);
      return true;
    }
  }
  // Reported outside the lock: the server log may itself ask for the library.
  if (DBLibraryHooks().LogAPIError) DBLibraryHooks().LogAPIError("LoadLibrary", first, false, 0);
  return false;
}

bool DBLibraryLoaded() { return Binding().Loaded.load(std::memory_order_acquire); }

void* DBExportAddress(TDBExport Export) {
  TDBBinding& b = Binding();
  const auto i = static_cast<size_t>(Export);
  if (i >= b.Entries.size() || !b.Loaded.load(std::memory_order_acquire)) return nullptr;
  return b.Entries[i].load(std::memory_order_relaxed);
}

std::string DBBaseFolder() {
  TDBBinding& b = Binding();
  std::lock_guard<std::mutex> guard(b.Lock);
  return b.BaseFolder;
}

void SetDBBaseFolder(const std::string& Folder) {
  TDBBinding& b = Binding();
  std::lock_guard<std::mutex> guard(b.Lock);
  b.BaseFolder = Folder;
}

TDBLibraryHooks& DBLibraryHooks() {
  static TDBLibraryHooks* hooks = new TDBLibraryHooks;
  return *hooks;
}

void DoneDBLibrary() {
  TDBBinding& b = Binding();
  std::lock_guard<std::mutex> guard(b.Lock);
  // Cleared first, so new lookups give null before the entries go; addresses already handed out
  // are not withdrawn.
  b.Loaded.store(false, std::memory_order_release);
  for (auto& e : b.Entries) e.store(nullptr, std::memory_order_relaxed);
  pf::FreeLibrary(b.Library);
  b.Library = nullptr;
  b.BaseFolder.clear();
}

}  // namespace qz
