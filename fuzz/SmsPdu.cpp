// Feeds arbitrary text to TGSMSMSClass::Decode, both as it is and as the
// hexadecimal form of its bytes (so every field layout is reached), and
// checks what a decoded message must hold: valid UTF-8 text for the 7-bit
// and UCS-2 codings, and a message that encodes again decodes to the same
// number, header and text. The 7-bit packing must undo itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "server/services/SMSClassUnit.h"

namespace {

bool ValidUTF8(const std::string& Text) {
  std::string septets;
  // UTF8ToGSM fails for characters outside the tables too; only malformed
  // input matters here, so check the encoding itself.
  size_t i = 0;
  while (i < Text.size()) {
    unsigned char c = static_cast<unsigned char>(Text[i]);
    size_t more = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : 9;
    if (more == 9 || more > Text.size() - i - 1) return false;
    for (size_t k = 1; k <= more; ++k)
      if ((static_cast<unsigned char>(Text[i + k]) & 0xC0) != 0x80) return false;
    i += more + 1;
  }
  return true;
}

std::string Hex(const std::string& Bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : Bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

void Check(const std::string& PDU) {
  qz::TGSMSMSClass m;
  if (!m.Decode(PDU)) return;
  int coding = (m.DCS >> 2) & 3;
  if ((coding == 0 || coding == 2) && !ValidUTF8(m.Text)) std::abort();
  if (m.MessageType != 1) return;
  std::string again;
  if (!m.Encode(again)) return;
  qz::TGSMSMSClass back;
  if (!back.Decode(again)) std::abort();
  // A national number written with "00" in front goes out as international.
  std::string number = m.Number.rfind("00", 0) == 0 ? "+" + m.Number.substr(2) : m.Number;
  if (back.Number != number || back.UDH != m.UDH || back.Text != m.Text) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  Check(input);
  Check(Hex(input));

  std::string septets = input.substr(0, 400);
  for (char& c : septets) c = static_cast<char>(c & 0x7F);
  if (qz::TGSMSMSClass::Unpack7Bit(qz::TGSMSMSClass::Pack7Bit(septets), static_cast<int32_t>(septets.size())) !=
      septets)
    std::abort();
  return 0;
}
