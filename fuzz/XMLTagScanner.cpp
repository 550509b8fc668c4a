// The tag scanner over untrusted documents: the first byte picks the tag
// length, the next bytes the tag, the rest is the document; every element is
// walked with and without the tag and in every mode.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/XMLUnit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t tagLen = std::min<size_t>(data[0] % 8, size - 1);
  const std::string tag(reinterpret_cast<const char*>(data + 1), tagLen);
  const std::string text(reinterpret_cast<const char*>(data + 1 + tagLen), size - 1 - tagLen);
  qz::TXMLType x;
  qz::XMLTypeSetText(x, text, tag);
  std::string value;
  const bool withTag = data[0] & 0x10;
  const uint8_t mode = static_cast<uint8_t>((data[0] >> 5) & 3);
  int32_t last = -1;
  for (bool ok = qz::XMLTypeFindFirst(x, tag, value, withTag, mode); ok; ok = qz::XMLTypeNext(x, value, withTag, mode)) {
    if (x.Position <= last || static_cast<size_t>(x.Position) > text.size()) std::abort();  // must move forward
    last = x.Position;
  }
  return 0;
}
