// Untrusted patterns and texts through the regular-expression binding: the
// first byte picks the flags (bit 0: ignore case), the pattern runs up to the
// first line feed, the text is the rest. Every call must return (the match
// limits end runaway patterns), and a compiled handle must agree with
// RegExMatch.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/RegEx.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool bound = qz::LoadRegExLibrary("");
  if (!bound) std::abort();
  if (size == 0) return 0;
  const int32_t flags = 256 | (data[0] & 1);
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t split = rest.find('\n');
  const std::string pattern = rest.substr(0, split);
  const std::string text = split == std::string::npos ? "" : rest.substr(split + 1);
  const bool matched = qz::RegExMatch(pattern, text, flags);
  void* handle = qz::RegExCompile(pattern.c_str(), flags);
  if (handle == nullptr) {
    if (matched) std::abort();
    return 0;
  }
  if ((qz::RegExExecute(handle, text.c_str()) > 0) != matched) std::abort();
  qz::RegExFree(handle);
  return 0;
}
