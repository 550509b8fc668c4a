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

#include "fuzz/support/FuzzFolder.h"
#include "server/rules/ContentFilterUnit.h"

namespace {

namespace fs = std::filesystem;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string file = qz::fuzz::FuzzFolder("qzfuzz-cf") + "filters.xml";
  qz::fuzz::WriteFuzzFile(file, std::string(reinterpret_cast<const char*>(data), size));
  qz::TContentFilters filters(1);
  const bool loaded = qz::LoadContentFilters(file, filters);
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
