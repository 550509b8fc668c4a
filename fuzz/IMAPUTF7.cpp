// Modified UTF-7 folder names: any text decodes, and any wide name (the input
// taken as 16-bit units, controls and lone surrogates included) decodes back
// from its coded form, which is plain ASCII.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "server/core/IMAPFolderNames.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::u16string decoded = qz::IMAPUTF7ToWide(text);
  if (qz::IMAPUTF7ToWide(qz::WideToIMAPUTF7(decoded)) != decoded) std::abort();

  std::u16string name(size / 2, u'\0');
  for (size_t i = 0; i < name.size(); ++i)
    name[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
  const std::string coded = qz::WideToIMAPUTF7(name);
  for (const char c : coded)
    if (static_cast<unsigned char>(c) >= 0x80) std::abort();
  if (qz::IMAPUTF7ToWide(coded) != name) std::abort();
  return 0;
}
