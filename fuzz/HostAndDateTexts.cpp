// Texts that reach the system helpers from outside: URLs and host names out
// of messages (HostFromURL, MainDomain, CleanHostChars), version texts from
// the server (VersionToNumber, CompareVersions) and file-name templates
// (ExpandDatePlaceholders). The first byte picks the placeholder delimiter.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/FileUnit.h"
#include "base/SystemUnit.h"
#include "platform/rtl/SysUtils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::string host = qz::HostFromURL(text);
  if (host.find('/') != std::string::npos) std::abort();
  std::string clean = qz::CleanHostChars(text);
  if (clean.size() > text.size() || clean.find("..") != std::string::npos) std::abort();
  for (char c : clean)
    if (!(c == '-' || c == '.' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))
      std::abort();
  std::string domain = qz::MainDomain(text);
  if (domain.size() > text.size()) std::abort();
  qz::VersionToNumber(text);
  qz::CompareVersions(text, text, true) || (std::abort(), false);
  if (!text.empty()) {
    char delim = text[0];
    qz::ExpandDatePlaceholders(text.substr(1), delim, qz::platform::EncodeDate(2026, 3, 7) + 0.5);
  }
  return 0;
}
