#include "base/CRCUnit.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace qz {

namespace {

// Table k gives the register contribution of a byte that stands k places
// before the last of a 16-byte block (slicing-by-16); table 0 is the standard
// table.
using TSlices = std::array<std::array<uint32_t, 256>, 16>;
constexpr TSlices MakeSlices() {
  TSlices t{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[0][n] = c;
  }
  for (uint32_t n = 0; n < 256; ++n)
    for (int k = 1; k < 16; ++k) t[k][n] = t[0][t[k - 1][n] & 0xFF] ^ (t[k - 1][n] >> 8);
  return t;
}
constexpr TSlices kSlices = MakeSlices();

inline uint32_t Load32(const unsigned char* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

}  // namespace

const uint32_t CRC32Table[256] = {
#define QZ_CRC_ROW(i) kSlices[0][i], kSlices[0][i + 1], kSlices[0][i + 2], kSlices[0][i + 3]
#define QZ_CRC_16(i) QZ_CRC_ROW(i), QZ_CRC_ROW(i + 4), QZ_CRC_ROW(i + 8), QZ_CRC_ROW(i + 12)
#define QZ_CRC_64(i) QZ_CRC_16(i), QZ_CRC_16(i + 16), QZ_CRC_16(i + 32), QZ_CRC_16(i + 48)
    QZ_CRC_64(0), QZ_CRC_64(64), QZ_CRC_64(128), QZ_CRC_64(192)
#undef QZ_CRC_64
#undef QZ_CRC_16
#undef QZ_CRC_ROW
};

uint32_t CRC32Update(uint32_t CRC, const void* Data, int32_t Count) {
  if (Count <= 0 || Data == nullptr) return CRC;
  const auto* p = static_cast<const unsigned char*>(Data);
  size_t n = static_cast<size_t>(Count);
  uint32_t c = CRC;
  const auto& t = kSlices;
  while (n >= 16) {
    const uint32_t a = Load32(p) ^ c;
    const uint32_t b = Load32(p + 4);
    const uint32_t d = Load32(p + 8);
    const uint32_t e = Load32(p + 12);
    c = t[15][a & 0xFF] ^ t[14][(a >> 8) & 0xFF] ^ t[13][(a >> 16) & 0xFF] ^ t[12][a >> 24] ^
        t[11][b & 0xFF] ^ t[10][(b >> 8) & 0xFF] ^ t[9][(b >> 16) & 0xFF] ^ t[8][b >> 24] ^
        t[7][d & 0xFF] ^ t[6][(d >> 8) & 0xFF] ^ t[5][(d >> 16) & 0xFF] ^ t[4][d >> 24] ^
        t[3][e & 0xFF] ^ t[2][(e >> 8) & 0xFF] ^ t[1][(e >> 16) & 0xFF] ^ t[0][e >> 24];
    p += 16;
    n -= 16;
  }
  while (n-- > 0) c = t[0][(c ^ *p++) & 0xFF] ^ (c >> 8);
  return c;
}

uint32_t CRC32Text(const std::string& S) {
  uint32_t c = 0xFFFFFFFFu;
  constexpr size_t kChunk = size_t{1} << 30;
  for (size_t pos = 0; pos < S.size(); pos += kChunk)
    c = CRC32Update(c, S.data() + pos, static_cast<int32_t>(std::min(kChunk, S.size() - pos)));
  return ~c;
}

}  // namespace qz
