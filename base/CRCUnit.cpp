/*
 * Computes the CRC-32 with the reflected polynomial 0xEDB88320. CRC32Update advances the bare
 * register, without initial value or final inversion, so data may be fed in consecutive pieces;
 * CRC32Text adds both steps for a whole string. Long inputs on x86-64 processors with the needed
 * instructions go through UpdateFolded, and UpdateSliced takes the tail or the whole input
 * otherwise. Both take and return the same register form, which is what lets one continue where
 * the other stopped.
 */
#include "base/CRCUnit.h"

#include <algorithm>
#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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
    // Each turn shifts out one bit of the byte. For n = 128 seven plain shifts leave 1, and the
    // eighth gives 0xEDB88320.
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[0][n] = c;
  }
  // Row k is row k - 1 pushed through one more zero byte, so the rows must be filled in ascending
  // order.
  for (uint32_t n = 0; n < 256; ++n)
    for (int k = 1; k < 16; ++k) t[k][n] = t[0][t[k - 1][n] & 0xFF] ^ (t[k - 1][n] >> 8);
  return t;
}
constexpr TSlices kSlices = MakeSlices();

inline uint32_t Load32(const unsigned char* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

// Table-driven update, 16 bytes per step.
uint32_t UpdateSliced(uint32_t c, const unsigned char* p, size_t n) {
  const auto& t = kSlices;
  while (n >= 16) {
    // The register is 32 bits wide and so affects only the first four bytes. The first byte has 15
    // more after it and uses t[15]; the last uses t[0].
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

#if defined(__x86_64__)
// Carry-less multiplication folding (four 128-bit lanes, then one, then a
// Barrett reduction) for the reflected polynomial. n is a multiple of 16 and
// at least 64. The constants are x^(k) mod P for the fold distances and the
// Barrett pair (P and floor(x^64 / P)), bit-reflected.
__attribute__((target("pclmul,sse4.1"))) inline __m128i Fold128(__m128i acc, __m128i next, __m128i k) {
  // Multiplies each half of acc by its own constant, which carries it forward by the fold
  // distance, where it can be XORed with the data found there.
  const __m128i lo = _mm_clmulepi64_si128(acc, k, 0x00);
  const __m128i hi = _mm_clmulepi64_si128(acc, k, 0x11);
  return _mm_xor_si128(_mm_xor_si128(hi, next), lo);
}

__attribute__((target("pclmul,sse4.1"))) uint32_t UpdateFolded(uint32_t crc, const unsigned char* buf, size_t n) {
  alignas(16) static const uint64_t k1k2[2] = {0x0154442bd4, 0x01c6e41596};
  alignas(16) static const uint64_t k3k4[2] = {0x01751997d0, 0x00ccaa009e};
  alignas(16) static const uint64_t k5k0[2] = {0x0163cd6124, 0x0000000000};
  alignas(16) static const uint64_t poly[2] = {0x01db710641, 0x01f7011641};
  auto load = [](const unsigned char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
  __m128i x1 = load(buf), x2 = load(buf + 16), x3 = load(buf + 32), x4 = load(buf + 48);
  // The running register enters through the first four bytes, just as in UpdateSliced.
  x1 = _mm_xor_si128(x1, _mm_cvtsi32_si128(static_cast<int>(crc)));
  __m128i x0 = _mm_load_si128(reinterpret_cast<const __m128i*>(k1k2));
  buf += 64;
  n -= 64;
  // Each lane jumps 64 bytes ahead and depends on no other lane, so the four multiplications can
  // overlap in the processor.
  while (n >= 64) {
    const __m128i x5 = _mm_clmulepi64_si128(x1, x0, 0x00);
    const __m128i x6 = _mm_clmulepi64_si128(x2, x0, 0x00);
    const __m128i x7 = _mm_clmulepi64_si128(x3, x0, 0x00);
    const __m128i x8 = _mm_clmulepi64_si128(x4, x0, 0x00);
    x1 = _mm_clmulepi64_si128(x1, x0, 0x11);
    x2 = _mm_clmulepi64_si128(x2, x0, 0x11);
    x3 = _mm_clmulepi64_si128(x3, x0, 0x11);
    x4 = _mm_clmulepi64_si128(x4, x0, 0x11);
    x1 = _mm_xor_si128(_mm_xor_si128(x1, x5), load(buf));
    x2 = _mm_xor_si128(_mm_xor_si128(x2, x6), load(buf + 16));
    x3 = _mm_xor_si128(_mm_xor_si128(x3, x7), load(buf + 32));
    x4 = _mm_xor_si128(_mm_xor_si128(x4, x8), load(buf + 48));
    buf += 64;
    n -= 64;
  }
  // From here the distance is 16 bytes. The lanes hold consecutive blocks and must be merged in
  // the order x2, x3, x4.
  x0 = _mm_load_si128(reinterpret_cast<const __m128i*>(k3k4));
  x1 = Fold128(x1, x2, x0);
  x1 = Fold128(x1, x3, x0);
  x1 = Fold128(x1, x4, x0);
  // At most three blocks remain. A tail under 16 bytes would be dropped, hence the multiple of 16
  // demanded of n.
  while (n >= 16) {
    x1 = Fold128(x1, load(buf), x0);
    buf += 16;
    n -= 16;
  }
  // 128 bits to 64.
  x2 = _mm_clmulepi64_si128(x1, x0, 0x10);
  // Keeps the low 32 bits of each 64-bit half, so that the next multiplications see only the part
  // being folded away.
  x3 = _mm_setr_epi32(~0, 0, ~0, 0);
  x1 = _mm_srli_si128(x1, 8);
  x1 = _mm_xor_si128(x1, x2);
  x0 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(k5k0));
  x2 = _mm_srli_si128(x1, 4);
  x1 = _mm_and_si128(x1, x3);
  x1 = _mm_clmulepi64_si128(x1, x0, 0x00);
  x1 = _mm_xor_si128(x1, x2);
  // Barrett reduction to 32 bits.
  x0 = _mm_load_si128(reinterpret_cast<const __m128i*>(poly));
  x2 = _mm_and_si128(x1, x3);
  // The low 32 bits times the second constant give the quotient; that times the polynomial, XORed
  // in, cancels them and leaves the remainder in bits 32 to 63.
  x2 = _mm_clmulepi64_si128(x2, x0, 0x10);
  x2 = _mm_and_si128(x2, x3);
  x2 = _mm_clmulepi64_si128(x2, x0, 0x00);
  x1 = _mm_xor_si128(x1, x2);
  return static_cast<uint32_t>(_mm_extract_epi32(x1, 1));
}

bool CanFold() {
  // The processor is asked once and the answer kept. UpdateFolded may run only when this is true,
  // since its instructions would fault elsewhere.
  static const bool can = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return can;
}
#endif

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
  // A zero or negative Count, or null Data, leaves the register as it was.
  if (Count <= 0 || Data == nullptr) return CRC;
  const auto* p = static_cast<const unsigned char*>(Data);
  size_t n = static_cast<size_t>(Count);
#if defined(__x86_64__)
  if (n >= 256 && CanFold()) {
    // Rounds down to whole 16-byte blocks: of 1000 bytes 992 are folded and 8 are left for the
    // tables. The threshold of 256 also satisfies the folding minimum of 64.
    const size_t folded = n & ~size_t{15};
    CRC = UpdateFolded(CRC, p, folded);
    p += folded;
    n -= folded;
  }
#endif
  return UpdateSliced(CRC, p, n);
}

uint32_t CRC32Text(const std::string& S) {
  uint32_t c = 0xFFFFFFFFu;
  // Count is a signed 32-bit number, so longer strings go in pieces of 1 GiB, which fits. An empty
  // string skips the loop and gives 0.
  constexpr size_t kChunk = size_t{1} << 30;
  for (size_t pos = 0; pos < S.size(); pos += kChunk)
    c = CRC32Update(c, S.data() + pos, static_cast<int32_t>(std::min(kChunk, S.size() - pos)));
  return ~c;
}

}  // namespace qz
