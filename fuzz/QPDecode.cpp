// Quoted-printable body lines and the Q encoding on untrusted text, plus the
// encode/decode round trip of the Q encoding and of the transfer codes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/MimeUnit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)qz::QPDecode(text, false);
  (void)qz::QPDecode(text, true);
  for (uint8_t code = 0; code < 5; ++code) (void)qz::DecodeTransfer(code, text);
  if (qz::QPDecode(qz::QEncode(text, true), true) != text) std::abort();
  if (qz::DecodeTransfer(0, qz::EncodeTransfer(0, text)) != text) std::abort();
  return 0;
}
