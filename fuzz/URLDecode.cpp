// Percent-decoding of untrusted URL text and query parameters, and the
// encode/decode round trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/DateUnit.h"
#include "base/MimeUnit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)qz::URLDecodeText(text, false);
  (void)qz::URLDecodeText(text, true);
  (void)qz::GetURLParam("a", text);
  (void)qz::ExtractLinks(text);
  (void)qz::ResolveDotSegments(text);
  if (qz::URLDecodeText(qz::URLEncodeText(text), false) != text) std::abort();
  return 0;
}
