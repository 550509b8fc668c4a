/*
 * Binds the expression library's entry points into one process-wide table and forwards the
 * matching calls through it. A load fills the table under a mutex and then sets an atomic flag;
 * the calls test that flag without the mutex and use the pointers only when it is set. DoneRegEx
 * clears both, after which the calls give their unbound answers until another load succeeds.
 */
#include "base/RegEx.h"

#include <atomic>
#include <mutex>

#include "platform/dynlib/DynLib.h"
#include "platform/dynlib/RegExLib.h"

namespace qz {

namespace pf = qz::platform;

namespace {

struct TRegExBinding {
  std::mutex Lock;  // loading and unbinding
  pf::HMODULE Library = nullptr;
  // Set once the pointers below are; read without the lock.
  std::atomic<bool> Loaded{false};
  pf::TRegExCompile Compile = nullptr;
  pf::TRegExExecute Execute = nullptr;
  pf::TRegExExecuteEx ExecuteEx = nullptr;
  pf::TRegExFreeFn Free = nullptr;
};

// The table is allocated on first use and not deleted, so it stays valid for code that still runs
// while static objects are destroyed.
TRegExBinding& Binding() {
  static TRegExBinding* b = new TRegExBinding;
  return *b;
}

// The binding when loaded, else nullptr.
const TRegExBinding* Bound() {
  const TRegExBinding& b = Binding();
  return b.Loaded.load(std::memory_order_acquire) ? &b : nullptr;
}

}  // namespace

bool LoadRegExLibrary(const std::string& FileName) {
  TRegExBinding& b = Binding();
  if (b.Loaded.load(std::memory_order_acquire)) return true;
  std::lock_guard<std::mutex> guard(b.Lock);
  // Another thread may have finished the load while this one waited for the lock.
  if (b.Loaded.load(std::memory_order_relaxed)) return true;
  pf::HMODULE lib = pf::LoadLibrary(FileName.empty() ? "regex.dll" : FileName);
  if (lib == nullptr) return false;
  auto compile = reinterpret_cast<pf::TRegExCompile>(pf::GetProcAddress(lib, "recomp"));
  auto execute = reinterpret_cast<pf::TRegExExecute>(pf::GetProcAddress(lib, "regexec"));
  auto executeEx = reinterpret_cast<pf::TRegExExecuteEx>(pf::GetProcAddress(lib, "regexec_ex"));
  auto free = reinterpret_cast<pf::TRegExFreeFn>(pf::GetProcAddress(lib, "regfree"));
  // The table is written only past this test, so a failed attempt leaves it as it was.
  if (compile == nullptr || execute == nullptr || free == nullptr) {
    pf::FreeLibrary(lib);
    return false;
  }
  b.Library = lib;
  b.Compile = compile;
  b.Execute = execute;
  b.ExecuteEx = executeEx;
  b.Free = free;
  // Stored last: the release pairs with the acquire in Bound, so a thread that sees true also sees
  // the pointers written above.
  b.Loaded.store(true, std::memory_order_release);
  return true;
}

void* RegExCompile(const char* Pattern, int32_t Flags) {
  const TRegExBinding* b = Bound();
  return b != nullptr ? b->Compile(Pattern, Flags) : nullptr;
}

int32_t RegExExecute(void* Handle, const char* Text) {
  const TRegExBinding* b = Bound();
  return b != nullptr ? b->Execute(Handle, Text) : 0;
}

bool RegExLocate(void* Handle, const char* Text, int32_t& Start, int32_t& Length) {
  const TRegExBinding* b = Bound();
  if (b == nullptr || b->ExecuteEx == nullptr) return false;
  int32_t start = 0;
  int32_t length = 0;
  // The results go to locals first, which keeps the caller's values unchanged on failure.
  if (b->ExecuteEx(Handle, Text, &start, &length) <= 0) return false;
  Start = start;
  Length = length;
  return true;
}

void RegExFree(void* Handle) {
  const TRegExBinding* b = Bound();
  if (b != nullptr) b->Free(Handle);
}

bool RegExMatch(const std::string& Pattern, const std::string& Text, int32_t Flags) {
  const TRegExBinding* b = Bound();
  if (b == nullptr) return false;
  void* handle = b->Compile(Pattern.c_str(), Flags);
  if (handle == nullptr) return false;
  const int32_t result = b->Execute(handle, Text.c_str());
  b->Free(handle);
  return result > 0;
}

void InitRegEx() { LoadRegExLibrary(""); }

void DoneRegEx() {
  TRegExBinding& b = Binding();
  std::lock_guard<std::mutex> guard(b.Lock);
  // The flag goes first, so calls that start from here on find no binding.
  b.Loaded.store(false, std::memory_order_release);
  b.Compile = nullptr;
  b.Execute = nullptr;
  b.ExecuteEx = nullptr;
  b.Free = nullptr;
  pf::FreeLibrary(b.Library);
  b.Library = nullptr;
}

}  // namespace qz
