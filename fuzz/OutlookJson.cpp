// The item JSON form of outlook-host on untrusted text: parsing, the item
// record it describes, and the round trip of whatever parses back to the
// same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/outlook/OutlookJson.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qz::platform::outlook;
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    JsonValue v = ParseJson(text);
    const std::string written = WriteJson(v);
    if (WriteJson(ParseJson(written)) != written) std::abort();
    try {
      ItemRecord r = ItemFromJson(v);
      const std::string form = WriteJson(ItemToJson(r, "", "", ""));
      if (WriteJson(ItemToJson(ItemFromJson(ParseJson(form)), "", "", "")) != form) std::abort();
    } catch (const JsonError&) {
    }
  } catch (const JsonError&) {
  }
  std::string bytes;
  if (Base64Decode(text, bytes) && Base64Encode(bytes) != text) std::abort();
  return 0;
}
