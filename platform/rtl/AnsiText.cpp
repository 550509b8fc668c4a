#include "platform/rtl/AnsiText.h"

#include <cstdint>

namespace qz::platform {

namespace {

// CP1252 bytes 0x80..0x9F; the unassigned ones keep their own value.
constexpr uint16_t kHigh[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

void PutUtf8(std::string& out, uint32_t ch) {
  if (ch < 0x80) {
    out += static_cast<char>(ch);
  } else if (ch < 0x800) {
    out += static_cast<char>(0xC0 | (ch >> 6));
    out += static_cast<char>(0x80 | (ch & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (ch >> 12));
    out += static_cast<char>(0x80 | ((ch >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (ch & 0x3F));
  }
}

char ToAnsi(uint16_t ch) {
  if (ch < 0x80 || (ch >= 0xA0 && ch <= 0xFF)) return static_cast<char>(ch);
  for (int i = 0; i < 32; ++i)
    if (kHigh[i] == ch) return static_cast<char>(0x80 + i);
  return '?';
}

}  // namespace

std::string AnsiToUtf8(const std::string& Text) {
  std::string out;
  out.reserve(Text.size() + Text.size() / 4);
  for (unsigned char c : Text) {
    if (c < 0x80)
      out += static_cast<char>(c);
    else if (c < 0xA0)
      PutUtf8(out, kHigh[c - 0x80]);
    else
      PutUtf8(out, c);
  }
  return out;
}

std::string Utf8ToAnsi(const std::string& Text) {
  std::string out;
  out.reserve(Text.size());
  const size_t n = Text.size();
  size_t i = 0;
  while (i < n) {
    const auto lead = static_cast<unsigned char>(Text[i]);
    if (lead < 0x80) {
      out += static_cast<char>(lead);
      ++i;
    } else if ((lead & 0x20) == 0) {
      if (i + 1 >= n) break;
      const auto b = static_cast<unsigned char>(Text[i + 1]);
      out += ToAnsi(static_cast<uint16_t>(((lead & 0x3F) << 6) | (b & 0x3F)));
      i += 2;
    } else {
      if (i + 2 >= n) break;
      const auto b = static_cast<unsigned char>(Text[i + 1]);
      const auto c = static_cast<unsigned char>(Text[i + 2]);
      out += ToAnsi(static_cast<uint16_t>((lead << 12) | ((b & 0x3F) << 6) | (c & 0x3F)));
      i += 3;
    }
  }
  return out;
}

}  // namespace qz::platform
