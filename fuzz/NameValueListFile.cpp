// The name/value list editor's reading and writing: any text read into
// items and written back reads as the same items, each with a name that
// holds no ":" and no line end (so the server splits it where the editor
// did), and writing those again gives the same text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "server/console/NameValueFormUnit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::vector<qz::TNameValueItem> items = qz::ReadNameValueItems(text);
  const std::string written = qz::WriteNameValueItems(items);
  const std::vector<qz::TNameValueItem> back = qz::ReadNameValueItems(written);
  if (back != items) std::abort();
  if (qz::WriteNameValueItems(back) != written) std::abort();
  for (const qz::TNameValueItem& item : back)
    if (item.Name.empty() || item.Name.find_first_of(":\n") != std::string::npos) std::abort();
  return 0;
}
