// RFC 2047 encoded words in untrusted header values, in all three modes,
// with the parameter and address helpers that read the same headers; and
// the round trip of our own encoded words.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/MimeUnit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (uint8_t mode = 0; mode < 3; ++mode) (void)qz::DecodeHeaderWords(text, mode, mode == 0);
  (void)qz::GetHeaderParam("boundary", text, ';', true);
  (void)qz::GetHeaderParam("charset", text, ';', false);
  (void)qz::ExtractAddress(text, false, true, true);
  (void)qz::AddressDomain(text);
  (void)qz::EncodeAddressList(text);
  // Our own words decode back to the text (no charset conversion in mode 2).
  if (text.find("=?") == std::string::npos && text.find_first_of("\t\r\n ") == std::string::npos) {
    if (qz::DecodeHeaderWords(qz::EncodeHeaderWord(text, "x-raw", 0), 2, false) != qz::DecodeHeaderWords(text, 2, false))
      std::abort();
  }
  return 0;
}
