// Content-filter files of any bytes: the input is written as a file and
// loaded. The result says whether filters were read, texts stay within
// their limits, and a folder counts as set exactly when its text is given.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "server/rules/ContentFilterUnit.h"

namespace {

namespace fs = std::filesystem;

const fs::path& WorkDir() {
  static const fs::path dir = [] {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base != nullptr && *base ? base : "/tmp") + "/qzfuzz-cf.XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(WorkDir(), ec);
    });
    return fs::path(tmpl);
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path file = WorkDir() / "filters.xml";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  qz::TContentFilters filters(1);
  const bool loaded = qz::LoadContentFilters(file.string(), filters);
  if (loaded == filters.empty()) std::abort();
  for (const auto& f : filters) {
    if (f.Title.size() > 63) std::abort();
    for (const auto& c : f.Conditions)
      if (c.Contain.size() > 255 || c.DummyString.size() > 255) std::abort();
    if (f.Actions.MoveToFolderSet == f.Actions.MoveToFolder.empty()) std::abort();
    if (f.Actions.CopyToFolderSet == f.Actions.CopyToFolder.empty()) std::abort();
  }
  return 0;
}
