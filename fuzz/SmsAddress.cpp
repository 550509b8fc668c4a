// The text message request of an "sms:" address on any address and text:
// empty for a text that cleans up to nothing, else "data=" and "number="
// with their values URL-encoded, and the message count option kept or put
// in front of the address's options. Input: the address line, then the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "server/core/AccountTypesUnit.h"

namespace {

bool Encoded(const std::string& Value) {
  for (unsigned char C : Value)
    if (!(isalnum(C) || C == '-' || C == '.' || C == '/' || C == '_' || C == '%')) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string Input(reinterpret_cast<const char*>(data), size);
  const size_t Lf = Input.find('\n');
  const std::string Address = Input.substr(0, Lf == std::string::npos ? 255 : std::min<size_t>(Lf, 255));
  const std::string Text = Lf == std::string::npos ? std::string() : Input.substr(Lf + 1);
  const std::string Request = qz::BuildSMSRequest(Address, Text);
  if (Request.empty()) return 0;
  if (Request.compare(0, 5, "data=") != 0) abort();
  const size_t Number = Request.find("&number=");
  if (Number == std::string::npos) abort();
  if (!Encoded(Request.substr(5, Number - 5))) abort();
  const size_t Options = Request.find('&', Number + 8);
  if (Options == std::string::npos || !Encoded(Request.substr(Number + 8, Options - Number - 8))) abort();
  if (Request.size() - 5 > 3 * 2048 + Address.size() + 32 + 8) abort();
  std::string Lower;
  for (char C : Request.substr(Options + 1)) Lower += static_cast<char>(tolower(static_cast<unsigned char>(C)));
  if (Lower.find("maxmsgs") == std::string::npos) abort();
  return 0;
}
