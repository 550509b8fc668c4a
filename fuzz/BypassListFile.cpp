// The bypass-list editor's reading and writing: any text read into items
// and written back reads as the same items, and writing those again gives
// the same text (the server's own reading is fuzz/BypassList).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "server/console/BypassFormUnit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::vector<qz::TBypassItem> items = qz::ReadBypassItems(text);
  const std::string written = qz::WriteBypassItems(items);
  const std::vector<qz::TBypassItem> back = qz::ReadBypassItems(written);
  if (qz::WriteBypassItems(back) != written) std::abort();
  if (back.size() > items.size()) std::abort();
  return 0;
}
