#include "platform/dynlib/RegExLib.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace qz::platform {

namespace {

using TCode = std::shared_ptr<pcre2_code>;

struct TRegEx {
  TCode Code;
};

// Compiled patterns by flags and text, the most recently used first: rule
// and filter code compiles the same few patterns for every message.
class TCodeCache {
 public:
  TCode Find(const std::string& key) {
    std::lock_guard<std::mutex> guard(FLock);
    auto it = FIndex.find(key);
    if (it == FIndex.end()) return nullptr;
    FOrder.splice(FOrder.begin(), FOrder, it->second);
    return it->second->second;
  }
  void Add(const std::string& key, const TCode& code) {
    std::lock_guard<std::mutex> guard(FLock);
    if (FIndex.count(key)) return;
    FOrder.emplace_front(key, code);
    FIndex[key] = FOrder.begin();
    if (FOrder.size() > kRegExCacheSize) {
      FIndex.erase(FOrder.back().first);
      FOrder.pop_back();
    }
  }

 private:
  std::mutex FLock;
  std::list<std::pair<std::string, TCode>> FOrder;
  std::unordered_map<std::string, std::list<std::pair<std::string, TCode>>::iterator> FIndex;
};

TCodeCache& Cache() {
  static TCodeCache* cache = new TCodeCache;
  return *cache;
}

// Shared by every match; only read once made.
pcre2_match_context* MatchContext() {
  static pcre2_match_context* context = [] {
    pcre2_match_context* c = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(c, kRegExMatchLimit);
    pcre2_set_depth_limit(c, kRegExDepthLimit);
    pcre2_set_heap_limit(c, kRegExHeapLimitKiB);
    return c;
  }();
  return context;
}

// Every pattern ends lines at CR, LF or CR LF: message texts end theirs in
// CR LF, and "$" must match before one.
pcre2_compile_context* CompileContext() {
  static pcre2_compile_context* context = [] {
    pcre2_compile_context* c = pcre2_compile_context_create(nullptr);
    pcre2_set_newline(c, PCRE2_NEWLINE_ANYCRLF);
    return c;
  }();
  return context;
}

void* recomp(const char* Pattern, int32_t Flags) {
  if (Pattern == nullptr) return nullptr;
  uint32_t options = 0;
  if (Flags & 1) options |= PCRE2_CASELESS;
  if (Flags & 4) options |= PCRE2_MULTILINE;
  if (Flags & 8) options |= PCRE2_DOTALL;
  std::string key(1, static_cast<char>('a' + (Flags & 13)));
  key += Pattern;
  TCode code = Cache().Find(key);
  if (code == nullptr) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* compiled =
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(Pattern), PCRE2_ZERO_TERMINATED, options, &error, &offset,
                                         CompileContext());
    if (compiled == nullptr) return nullptr;
    // Machine code when the platform has it; matching falls back to the
    // interpreter where it is missing or runs out of stack.
    pcre2_jit_compile(compiled, PCRE2_JIT_COMPLETE);
    code = TCode(compiled, &pcre2_code_free);
    Cache().Add(key, code);
  }
  return new TRegEx{std::move(code)};
}

int32_t regexec_ex(void* Handle, const char* Text, int32_t* Start, int32_t* Length) {
  if (Handle == nullptr || Text == nullptr) return 0;
  const auto* re = static_cast<const TRegEx*>(Handle);
  pcre2_match_data* data = pcre2_match_data_create(1, nullptr);
  if (data == nullptr) return -1;
  int rc = pcre2_match(re->Code.get(), reinterpret_cast<PCRE2_SPTR>(Text), PCRE2_ZERO_TERMINATED, 0, 0, data,
                       MatchContext());
  if (rc == PCRE2_ERROR_JIT_STACKLIMIT)
    rc = pcre2_match(re->Code.get(), reinterpret_cast<PCRE2_SPTR>(Text), PCRE2_ZERO_TERMINATED, 0, PCRE2_NO_JIT, data,
                     MatchContext());
  // rc 0 means a match whose groups did not fit the vector: still a match.
  const bool matched = rc >= 0;
  if (matched) {
    const PCRE2_SIZE* vector = pcre2_get_ovector_pointer(data);
    if (Start != nullptr) *Start = static_cast<int32_t>(vector[0]);
    if (Length != nullptr) *Length = static_cast<int32_t>(vector[1] >= vector[0] ? vector[1] - vector[0] : 0);
  }
  pcre2_match_data_free(data);
  if (matched) return 1;
  // Anything but "no match" is a run that failed: a limit or an error.
  return rc == PCRE2_ERROR_NOMATCH ? 0 : -1;
}

int32_t regexec(void* Handle, const char* Text) { return regexec_ex(Handle, Text, nullptr, nullptr); }

void regfree(void* Handle) {
  auto* re = static_cast<TRegEx*>(Handle);
  delete re;
}

}  // namespace

std::map<std::string, void*> RegExLibraryEntries() {
  return {
      {"recomp", reinterpret_cast<void*>(static_cast<TRegExCompile>(&recomp))},
      {"regexec", reinterpret_cast<void*>(static_cast<TRegExExecute>(&regexec))},
      {"regexec_ex", reinterpret_cast<void*>(static_cast<TRegExExecuteEx>(&regexec_ex))},
      {"regfree", reinterpret_cast<void*>(static_cast<TRegExFreeFn>(&regfree))},
  };
}

}  // namespace qz::platform
