#include "platform/rtl/AnsiText.h"

#include <cstdint>

#include "platform/win/CodePage.h"

namespace qz::platform {

std::string AnsiToUtf8(const std::string& Text) { return WideToUtf8(AnsiToWide(Text)); }

std::string Utf8ToAnsi(const std::string& Text) {
  // The run-time's own 16-bit decoding first: every sequence gives one
  // UTF-16 unit. A unit in the surrogate range stands alone here (it is no
  // half of a pair), and the code page has no character for it.
  std::u16string wide;
  wide.reserve(Text.size());
  const size_t n = Text.size();
  size_t i = 0;
  auto put = [&wide](uint16_t unit) { wide += (unit >= 0xD800 && unit <= 0xDFFF) ? u'?' : static_cast<char16_t>(unit); };
  while (i < n) {
    const auto lead = static_cast<unsigned char>(Text[i]);
    if (lead < 0x80) {
      wide += static_cast<char16_t>(lead);
      ++i;
    } else if ((lead & 0x20) == 0) {
      if (i + 1 >= n) break;
      const auto b = static_cast<unsigned char>(Text[i + 1]);
      put(static_cast<uint16_t>(((lead & 0x3F) << 6) | (b & 0x3F)));
      i += 2;
    } else {
      if (i + 2 >= n) break;
      const auto b = static_cast<unsigned char>(Text[i + 1]);
      const auto c = static_cast<unsigned char>(Text[i + 2]);
      put(static_cast<uint16_t>((lead << 12) | ((b & 0x3F) << 6) | (c & 0x3F)));
      i += 3;
    }
  }
  return WideToAnsi(wide);
}

}  // namespace qz::platform
