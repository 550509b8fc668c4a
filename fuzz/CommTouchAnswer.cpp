// Feeds arbitrary bytes as the classification daemon's answer body to the
// CommTouch answer reader, and checks what it gives: classes 0-4, a RefID of
// at most 127 bytes, and a stamp of one line with exactly its six quotes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "server/antispam/CommTouchUnit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string answer(reinterpret_cast<const char*>(data), size);
  qz::TCommTouchResult result;
  std::string stamp;
  qz::ReadCommTouchAnswer(answer, result, stamp);
  if (result.SpamClass > qz::ctOther || result.VodClass > qz::ctOther) __builtin_trap();
  if (result.RefID.size() > qz::CommTouchMaxRefID) __builtin_trap();
  size_t quotes = 0;
  for (unsigned char c : stamp) {
    if (c < 0x20 || c == 0x7F) __builtin_trap();  // nothing may end or split the header line
    if (c == '"') ++quotes;
  }
  if (quotes != 6) __builtin_trap();
  return 0;
}
