/*
 * Computes message digests over byte strings, in one call or piece by piece. A context goes
 * through Init, any number of Updates and one Final, and needs Init again before further use
 * because Final wipes it. Update gathers input into 64-byte blocks and compresses each full one
 * into State; Final adds the padding and the message length and writes State out as bytes. The
 * string functions wrap this sequence, except SHA-1, which goes through a hash object. The one
 * thing shared between threads is the switch that allows the processor's SHA instructions.
 */
#include "base/DigestUnit.h"

#include <atomic>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

#include "base/Hash.h"
#include "base/NumberUnit.h"

namespace qz {

namespace {

// The mask turns the opposite shift into 0 when N is 0; a shift by 32 would be undefined for a
// 32-bit value.
inline uint32_t Rol(uint32_t X, unsigned N) { return (X << N) | (X >> ((32 - N) & 31)); }
inline uint32_t Ror(uint32_t X, unsigned N) { return (X >> N) | (X << ((32 - N) & 31)); }

// Builds the word byte by byte, so neither the alignment of P nor the host's byte order matters:
// 01 02 03 04 gives 0x04030201.
inline uint32_t LoadLE(const uint8_t* P) {
  return uint32_t(P[0]) | (uint32_t(P[1]) << 8) | (uint32_t(P[2]) << 16) | (uint32_t(P[3]) << 24);
}

// The same four bytes 01 02 03 04 give 0x01020304 here, the order SHA-256 reads its words in.
inline uint32_t LoadBE(const uint8_t* P) {
  return (uint32_t(P[0]) << 24) | (uint32_t(P[1]) << 16) | (uint32_t(P[2]) << 8) | uint32_t(P[3]);
}

std::string LowerHex(const uint8_t* Data, size_t Size) {
  return BytesToHexText(std::string(reinterpret_cast<const char*>(Data), Size), false);
}

std::string DigestResult(const uint8_t* Digest, size_t Size, bool Hex) {
  return Hex ? LowerHex(Digest, Size) : std::string(reinterpret_cast<const char*>(Digest), Size);
}

// ---- MD5 compression (RFC 1321) ----------------------------------------------

void MD5Compress(uint32_t* State, const uint8_t* Block) {
  uint32_t X[16];
  for (int i = 0; i < 16; ++i) X[i] = LoadLE(Block + 4 * i);
  // Works on copies, because the values in State are needed again for the addition at the end.
  uint32_t a = State[0], b = State[1], c = State[2], d = State[3];
// Picks bits without a branch: where x has a 1 the result takes y, elsewhere z. QZ_G does the same
// with z choosing between x and y.
#define QZ_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define QZ_G(x, y, z) ((y) ^ ((z) & ((x) ^ (y))))
#define QZ_H(x, y, z) ((x) ^ (y) ^ (z))
#define QZ_I(x, y, z) ((y) ^ ((x) | ~(z)))
// One step changes a single variable. The calls below rotate the argument names instead of moving
// four values around, so the order of names in each line is part of the algorithm.
#define QZ_STEP(f, a, b, c, d, k, s, t) a = b + Rol(a + f(b, c, d) + X[k] + (t), s)
  QZ_STEP(QZ_F, a, b, c, d, 0, 7, 0xd76aa478u);
  QZ_STEP(QZ_F, d, a, b, c, 1, 12, 0xe8c7b756u);
  QZ_STEP(QZ_F, c, d, a, b, 2, 17, 0x242070dbu);
  QZ_STEP(QZ_F, b, c, d, a, 3, 22, 0xc1bdceeeu);
  QZ_STEP(QZ_F, a, b, c, d, 4, 7, 0xf57c0fafu);
  QZ_STEP(QZ_F, d, a, b, c, 5, 12, 0x4787c62au);
  QZ_STEP(QZ_F, c, d, a, b, 6, 17, 0xa8304613u);
  QZ_STEP(QZ_F, b, c, d, a, 7, 22, 0xfd469501u);
  QZ_STEP(QZ_F, a, b, c, d, 8, 7, 0x698098d8u);
  QZ_STEP(QZ_F, d, a, b, c, 9, 12, 0x8b44f7afu);
  QZ_STEP(QZ_F, c, d, a, b, 10, 17, 0xffff5bb1u);
  QZ_STEP(QZ_F, b, c, d, a, 11, 22, 0x895cd7beu);
  QZ_STEP(QZ_F, a, b, c, d, 12, 7, 0x6b901122u);
  QZ_STEP(QZ_F, d, a, b, c, 13, 12, 0xfd987193u);
  QZ_STEP(QZ_F, c, d, a, b, 14, 17, 0xa679438eu);
  QZ_STEP(QZ_F, b, c, d, a, 15, 22, 0x49b40821u);
  // The second round takes the words in steps of five from word 1, modulo 16: 1, 6, 11, 0 and so
  // on.
  QZ_STEP(QZ_G, a, b, c, d, 1, 5, 0xf61e2562u);
  QZ_STEP(QZ_G, d, a, b, c, 6, 9, 0xc040b340u);
  QZ_STEP(QZ_G, c, d, a, b, 11, 14, 0x265e5a51u);
  QZ_STEP(QZ_G, b, c, d, a, 0, 20, 0xe9b6c7aau);
  QZ_STEP(QZ_G, a, b, c, d, 5, 5, 0xd62f105du);
  QZ_STEP(QZ_G, d, a, b, c, 10, 9, 0x02441453u);
  QZ_STEP(QZ_G, c, d, a, b, 15, 14, 0xd8a1e681u);
  QZ_STEP(QZ_G, b, c, d, a, 4, 20, 0xe7d3fbc8u);
  QZ_STEP(QZ_G, a, b, c, d, 9, 5, 0x21e1cde6u);
  QZ_STEP(QZ_G, d, a, b, c, 14, 9, 0xc33707d6u);
  QZ_STEP(QZ_G, c, d, a, b, 3, 14, 0xf4d50d87u);
  QZ_STEP(QZ_G, b, c, d, a, 8, 20, 0x455a14edu);
  QZ_STEP(QZ_G, a, b, c, d, 13, 5, 0xa9e3e905u);
  QZ_STEP(QZ_G, d, a, b, c, 2, 9, 0xfcefa3f8u);
  QZ_STEP(QZ_G, c, d, a, b, 7, 14, 0x676f02d9u);
  QZ_STEP(QZ_G, b, c, d, a, 12, 20, 0x8d2a4c8au);
  // The third round starts at word 5 and goes in steps of three: 5, 8, 11, 14, 1.
  QZ_STEP(QZ_H, a, b, c, d, 5, 4, 0xfffa3942u);
  QZ_STEP(QZ_H, d, a, b, c, 8, 11, 0x8771f681u);
  QZ_STEP(QZ_H, c, d, a, b, 11, 16, 0x6d9d6122u);
  QZ_STEP(QZ_H, b, c, d, a, 14, 23, 0xfde5380cu);
  QZ_STEP(QZ_H, a, b, c, d, 1, 4, 0xa4beea44u);
  QZ_STEP(QZ_H, d, a, b, c, 4, 11, 0x4bdecfa9u);
  QZ_STEP(QZ_H, c, d, a, b, 7, 16, 0xf6bb4b60u);
  QZ_STEP(QZ_H, b, c, d, a, 10, 23, 0xbebfbc70u);
  QZ_STEP(QZ_H, a, b, c, d, 13, 4, 0x289b7ec6u);
  QZ_STEP(QZ_H, d, a, b, c, 0, 11, 0xeaa127fau);
  QZ_STEP(QZ_H, c, d, a, b, 3, 16, 0xd4ef3085u);
  QZ_STEP(QZ_H, b, c, d, a, 6, 23, 0x04881d05u);
  QZ_STEP(QZ_H, a, b, c, d, 9, 4, 0xd9d4d039u);
  QZ_STEP(QZ_H, d, a, b, c, 12, 11, 0xe6db99e5u);
  QZ_STEP(QZ_H, c, d, a, b, 15, 16, 0x1fa27cf8u);
  QZ_STEP(QZ_H, b, c, d, a, 2, 23, 0xc4ac5665u);
  // The fourth round starts at word 0 and goes in steps of seven: 0, 7, 14, 5, 12.
  QZ_STEP(QZ_I, a, b, c, d, 0, 6, 0xf4292244u);
  QZ_STEP(QZ_I, d, a, b, c, 7, 10, 0x432aff97u);
  QZ_STEP(QZ_I, c, d, a, b, 14, 15, 0xab9423a7u);
  QZ_STEP(QZ_I, b, c, d, a, 5, 21, 0xfc93a039u);
  QZ_STEP(QZ_I, a, b, c, d, 12, 6, 0x655b59c3u);
  QZ_STEP(QZ_I, d, a, b, c, 3, 10, 0x8f0ccc92u);
  QZ_STEP(QZ_I, c, d, a, b, 10, 15, 0xffeff47du);
  QZ_STEP(QZ_I, b, c, d, a, 1, 21, 0x85845dd1u);
  QZ_STEP(QZ_I, a, b, c, d, 8, 6, 0x6fa87e4fu);
  QZ_STEP(QZ_I, d, a, b, c, 15, 10, 0xfe2ce6e0u);
  QZ_STEP(QZ_I, c, d, a, b, 6, 15, 0xa3014314u);
  QZ_STEP(QZ_I, b, c, d, a, 13, 21, 0x4e0811a1u);
  QZ_STEP(QZ_I, a, b, c, d, 4, 6, 0xf7537e82u);
  QZ_STEP(QZ_I, d, a, b, c, 11, 10, 0xbd3af235u);
  QZ_STEP(QZ_I, c, d, a, b, 2, 15, 0x2ad7d2bbu);
  QZ_STEP(QZ_I, b, c, d, a, 9, 21, 0xeb86d391u);
#undef QZ_F
#undef QZ_G
#undef QZ_H
#undef QZ_I
#undef QZ_STEP
  // Adding the result to the old state chains the blocks: each block's outcome depends on the
  // blocks before it.
  State[0] += a;
  State[1] += b;
  State[2] += c;
  State[3] += d;
}

// ---- SHA-256 compression (FIPS 180-2) -----------------------------------------

constexpr uint32_t SHA256K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr uint32_t SHA256Initial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

#if defined(__x86_64__)
// The same compression on the processor's SHA extensions. The state is kept
// as the instructions want it: A B E F in one register, C D G H in the other.
__attribute__((target("sha,sse4.1,ssse3"))) void SHA256CompressSHANI(uint32_t* State, const uint8_t* Block) {
  // Reverses the bytes within each 32-bit lane, as the message words are big-endian and the
  // processor is little-endian. The function may be called only after ProcessorHasSHA has returned
  // true, since other processors lack these instructions.
  const __m128i ByteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  // The lane notes here and below list the highest lane first, whereas State[0] is loaded into the
  // lowest lane.
  __m128i Tmp = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(State)), 0xB1);  // C D A B
  __m128i State1 = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(State + 4)), 0x1B);  // E F G H
  __m128i State0 = _mm_alignr_epi8(Tmp, State1, 8);  // A B E F
  State1 = _mm_blend_epi16(State1, Tmp, 0xF0);       // C D G H
  const __m128i Save0 = State0, Save1 = State1;
  __m128i M[4];  // M[i & 3]: message words 4i .. 4i + 3
  for (int i = 0; i < 4; ++i)
    M[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(Block + 16 * i)), ByteSwap);
  // Each pass does four rounds, 16 passes making the 64. The first four passes use the message
  // words as loaded.
  for (int i = 0; i < 16; ++i) {
    if (i >= 4) {
      // W[t] = s1(W[t-2]) + W[t-7] + s0(W[t-15]) + W[t-16], four at a time.
      __m128i W = _mm_sha256msg1_epu32(M[i & 3], M[(i + 1) & 3]);
      // Adds W[t-7] by shifting two neighbouring groups by one word: for W[16..19] it picks
      // W[9..12].
      W = _mm_add_epi32(W, _mm_alignr_epi8(M[(i + 3) & 3], M[(i + 2) & 3], 4));
      // This instruction also supplies s1 for the upper two words, which depend on the lower two
      // just made. The result replaces the oldest group, which no later word needs.
      M[i & 3] = _mm_sha256msg2_epu32(W, M[(i + 3) & 3]);
    }
    __m128i Msg = _mm_add_epi32(M[i & 3], _mm_loadu_si128(reinterpret_cast<const __m128i*>(SHA256K + 4 * i)));
    // Two rounds use the lower two lanes of Msg and return the new A B E F. The old A B E F serves
    // as the new C D G H, so the two variables trade roles here and trade back in the second call.
    State1 = _mm_sha256rnds2_epu32(State1, State0, Msg);
    // Moves the upper two sums down to where the next two rounds read them.
    Msg = _mm_shuffle_epi32(Msg, 0x0E);
    State0 = _mm_sha256rnds2_epu32(State0, State1, Msg);
  }
  State0 = _mm_add_epi32(State0, Save0);
  State1 = _mm_add_epi32(State1, Save1);
  // Undoes the register layout, so State has the same word order as after the portable code and
  // the two can alternate between blocks.
  Tmp = _mm_shuffle_epi32(State0, 0x1B);     // F E B A
  State1 = _mm_shuffle_epi32(State1, 0xB1);  // D C H G
  _mm_storeu_si128(reinterpret_cast<__m128i*>(State), _mm_blend_epi16(Tmp, State1, 0xF0));  // D C B A
  _mm_storeu_si128(reinterpret_cast<__m128i*>(State + 4), _mm_alignr_epi8(State1, Tmp, 8));  // H G F E
}

bool ProcessorHasSHA() {
  unsigned A = 0, B = 0, C = 0, D = 0;
  if (!__get_cpuid(1, &A, &B, &C, &D)) return false;
  // Must be worked out before the next query, which overwrites C.
  const bool SSE = (C & bit_SSSE3) && (C & bit_SSE4_1);
  // The SHA bit is in leaf 7; a processor that does not offer that leaf makes the call return 0,
  // and the portable code is used.
  if (!__get_cpuid_count(7, 0, &A, &B, &C, &D)) return false;
  return SSE && (B & bit_SHA);
}
#else
bool ProcessorHasSHA() { return false; }
#endif

std::atomic<bool> SHAInstructionsAllowed{true};

bool UseSHAInstructions() {
  // The processor is queried once, on the first call; the language makes this initialisation
  // thread-proof.
  static const bool Present = ProcessorHasSHA();
  // Relaxed order is enough, because no other data depends on the switch and a late reading
  // changes the speed but not the digest.
  return Present && SHAInstructionsAllowed.load(std::memory_order_relaxed);
}

void SHA256CompressPortable(uint32_t* State, const uint8_t* Block) {
  // Sixteen words suffice for 64 rounds: the later ones overwrite the oldest word in place.
  uint32_t W[16];
  for (int i = 0; i < 16; ++i) W[i] = LoadBE(Block + 4 * i);
  uint32_t a = State[0], b = State[1], c = State[2], d = State[3];
  uint32_t e = State[4], f = State[5], g = State[6], h = State[7];
#define QZ_S0(x) (Ror(x, 2) ^ Ror(x, 13) ^ Ror(x, 22))
#define QZ_S1(x) (Ror(x, 6) ^ Ror(x, 11) ^ Ror(x, 25))
#define QZ_s0(x) (Ror(x, 7) ^ Ror(x, 18) ^ ((x) >> 3))
#define QZ_s1(x) (Ror(x, 17) ^ Ror(x, 19) ^ ((x) >> 10))
#define QZ_CH(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define QZ_MAJ(x, y, z) (((x) & (y)) | ((z) & ((x) | (y))))
// Changes only d and h. The callers shift the names by one place per round, so after eight rounds
// each name is back in its own position.
#define QZ_ROUND(a, b, c, d, e, f, g, h, k, w)                 \
  {                                                            \
    const uint32_t t1 = h + QZ_S1(e) + QZ_CH(e, f, g) + (k) + (w); \
    d += t1;                                                   \
    h = t1 + QZ_S0(a) + QZ_MAJ(a, b, c);                       \
  }
// Before the update W[i & 15] still holds W[i-16], and the offsets 14, 9 and 1 reach W[i-2],
// W[i-7] and W[i-15]. Round 16 thus updates W[0] from W[14], W[9] and W[1]. The macro changes W,
// so a round must evaluate it exactly once and in ascending order.
#define QZ_WX(i) \
  (W[(i) & 15] += QZ_s1(W[((i) + 14) & 15]) + W[((i) + 9) & 15] + QZ_s0(W[((i) + 1) & 15]))
#define QZ_EIGHT(j, WF)                                    \
  QZ_ROUND(a, b, c, d, e, f, g, h, SHA256K[(j)], WF((j)));         \
  QZ_ROUND(h, a, b, c, d, e, f, g, SHA256K[(j) + 1], WF((j) + 1)); \
  QZ_ROUND(g, h, a, b, c, d, e, f, SHA256K[(j) + 2], WF((j) + 2)); \
  QZ_ROUND(f, g, h, a, b, c, d, e, SHA256K[(j) + 3], WF((j) + 3)); \
  QZ_ROUND(e, f, g, h, a, b, c, d, SHA256K[(j) + 4], WF((j) + 4)); \
  QZ_ROUND(d, e, f, g, h, a, b, c, SHA256K[(j) + 5], WF((j) + 5)); \
  QZ_ROUND(c, d, e, f, g, h, a, b, SHA256K[(j) + 6], WF((j) + 6)); \
  QZ_ROUND(b, c, d, e, f, g, h, a, SHA256K[(j) + 7], WF((j) + 7))
#define QZ_W0(i) W[(i)]
  // Rounds 0 to 15 take the message words as they are; from round 16 on QZ_WX makes each word just
  // before its use.
  QZ_EIGHT(0, QZ_W0);
  QZ_EIGHT(8, QZ_W0);
  QZ_EIGHT(16, QZ_WX);
  QZ_EIGHT(24, QZ_WX);
  QZ_EIGHT(32, QZ_WX);
  QZ_EIGHT(40, QZ_WX);
  QZ_EIGHT(48, QZ_WX);
  QZ_EIGHT(56, QZ_WX);
#undef QZ_S0
#undef QZ_S1
#undef QZ_s0
#undef QZ_s1
#undef QZ_CH
#undef QZ_MAJ
#undef QZ_ROUND
#undef QZ_WX
#undef QZ_EIGHT
#undef QZ_W0
  State[0] += a;
  State[1] += b;
  State[2] += c;
  State[3] += d;
  State[4] += e;
  State[5] += f;
  State[6] += g;
  State[7] += h;
}

void SHA256Compress(uint32_t* State, const uint8_t* Block) {
#if defined(__x86_64__)
  // Decided anew for each block, so a change of the switch takes effect in the middle of a digest
  // without altering it.
  if (UseSHAInstructions()) {
    SHA256CompressSHANI(State, Block);
    return;
  }
#endif
  SHA256CompressPortable(State, Block);
}

// Joins the two halves so that a carry reaches the high word: low 0xFFFFFFF8 and high 0 plus 16
// bits become low 8 and high 1. The count wraps at 2^64.
inline void AddBits(uint32_t* BitCount, uint64_t Bits) {
  const uint64_t Total = ((uint64_t(BitCount[1]) << 32) | BitCount[0]) + Bits;
  BitCount[0] = static_cast<uint32_t>(Total);
  BitCount[1] = static_cast<uint32_t>(Total >> 32);
}

}  // namespace

// ---- MD5 ------------------------------------------------------------------------

void MD5Init(MD5Context& Context) {
  // The zero bit count also marks Buffer as empty, since MD5Update derives the fill level from it.
  std::memset(&Context, 0, sizeof(Context));
  Context.State[0] = 0x67452301;
  Context.State[1] = 0xefcdab89;
  Context.State[2] = 0x98badcfe;
  Context.State[3] = 0x10325476;
}

void MD5Update(MD5Context& Context, const void* Data, size_t Length) {
  // Returns before Data is looked at, so an empty piece may come with a null pointer.
  if (Length == 0) return;
  // Bytes waiting in Buffer, taken before the count grows: after 70 bytes the count is 560 bits,
  // and 70 & 63 leaves 6. The low word is enough because the high word stands for multiples of 64
  // bytes.
  const size_t Index = (Context.BitCount[0] >> 3) & 63;
  AddBits(Context.BitCount, uint64_t(Length) * 8);
  FeedBlocks(Context.Buffer, Index, Data, Length, [&](const uint8_t* Block) { MD5Compress(Context.State, Block); });
}

void MD5Final(MD5Context& Context, uint8_t Digest[16]) {
  const size_t Index = (Context.BitCount[0] >> 3) & 63;
  // The length is saved first, as the padding goes through MD5Update and would be counted too.
  uint8_t Bits[8];
  for (int i = 0; i < 4; ++i) {
    Bits[i] = static_cast<uint8_t>(Context.BitCount[0] >> (8 * i));
    Bits[4 + i] = static_cast<uint8_t>(Context.BitCount[1] >> (8 * i));
  }
  static const uint8_t Padding[64] = {0x80};
  // Fills up to 8 bytes short of a block end, with at least the 0x80 byte. With 3 bytes waiting it
  // adds 53; with 60 waiting it adds 60, which runs into a second block.
  MD5Update(Context, Padding, Index < 56 ? 56 - Index : 120 - Index);
  // These 8 bytes complete the block, so the last compression happens inside this call.
  MD5Update(Context, Bits, 8);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) Digest[4 * i + j] = static_cast<uint8_t>(Context.State[i] >> (8 * j));
  WipeBytes(&Context, sizeof(Context));
}

std::string MD5Buffer(const void* Data, uint32_t Length, bool Hex) {
  MD5Context Context;
  MD5Init(Context);
  MD5Update(Context, Data, Length);
  uint8_t Digest[16];
  MD5Final(Context, Digest);
  return DigestResult(Digest, 16, Hex);
}

std::string MD5String(const std::string& Text, bool Hex) {
  // The 32-bit length of MD5Buffer would cut texts of 4 GiB and more.
  MD5Context Context;
  MD5Init(Context);
  MD5Update(Context, Text.data(), Text.size());
  uint8_t Digest[16];
  MD5Final(Context, Digest);
  return DigestResult(Digest, 16, Hex);
}

std::string HMACMD5String(const std::string& Key, const std::string& Text) {
  uint8_t K[64] = {};
  // A key of exactly 64 bytes is used as it is; a shorter one is extended by the zeros already in
  // K.
  if (Key.size() > 64) {
    const std::string Hashed = MD5String(Key, false);
    std::memcpy(K, Hashed.data(), Hashed.size());
  } else {
    std::memcpy(K, Key.data(), Key.size());
  }
  uint8_t Pad[64];
  // The inner digest covers this pad followed by the text; the outer one covers the 0x5C pad
  // followed by the inner digest.
  for (int i = 0; i < 64; ++i) Pad[i] = K[i] ^ 0x36;
  MD5Context Context;
  MD5Init(Context);
  MD5Update(Context, Pad, 64);
  MD5Update(Context, Text.data(), Text.size());
  uint8_t Inner[16];
  MD5Final(Context, Inner);
  for (int i = 0; i < 64; ++i) Pad[i] = K[i] ^ 0x5C;
  // Needed again because MD5Final wiped the context.
  MD5Init(Context);
  MD5Update(Context, Pad, 64);
  MD5Update(Context, Inner, 16);
  uint8_t Digest[16];
  MD5Final(Context, Digest);
  // Both arrays reveal the key, the pad by a single XOR with a constant.
  WipeBytes(K, sizeof(K));
  WipeBytes(Pad, sizeof(Pad));
  return LowerHex(Digest, 16);
}

// ---- SHA-1 ----------------------------------------------------------------------

std::string SHA1String(const std::string& Text, bool Hex) {
  THash_SHA1 Hash;
  Hash.Reset();
  Hash.Feed(Text.data(), Text.size());
  Hash.Finish();
  // The digest lies inside Hash, so it is copied into the result before Hash goes out of scope.
  return DigestResult(static_cast<const uint8_t*>(Hash.DigestPointer()), 20, Hex);
}

// ---- SHA-256 --------------------------------------------------------------------

void SHA256Init(SHA256Context& Context) {
  std::memset(&Context, 0, sizeof(Context));
  std::memcpy(Context.State, SHA256Initial, sizeof(SHA256Initial));
}

void SHA256Update(SHA256Context& Context, const void* Data, size_t Length) {
  if (Length == 0) return;
  uint64_t Compressed = 0;
  Context.BufferCount = FeedBlocks(Context.Buffer, static_cast<size_t>(Context.BufferCount), Data, Length,
                                   [&](const uint8_t* Block) {
                                     SHA256Compress(Context.State, Block);
                                     ++Compressed;
                                   });
  // Counts whole blocks only; the rest waits in Buffer until SHA256Final. After 100 bytes in all
  // the count is 512 and BufferCount is 36.
  AddBits(Context.BitCount, Compressed * 512);
}

void SHA256Final(SHA256Context& Context, uint8_t Digest[32]) {
  size_t N = static_cast<size_t>(Context.BufferCount);
  // Completes the length with the waiting bytes: 512 + 36 * 8 = 800 bits for 100 bytes.
  AddBits(Context.BitCount, uint64_t(N) * 8);
  Context.Buffer[N++] = 0x80;
  // The length needs the last 8 bytes of a block. With 55 bytes waiting N is now 56 and everything
  // fits in one block; with 56 waiting N is 57 and a second block is needed.
  if (N > 56) {
    std::memset(Context.Buffer + N, 0, 64 - N);
    SHA256Compress(Context.State, Context.Buffer);
    N = 0;
  }
  std::memset(Context.Buffer + N, 0, 56 - N);
  for (int i = 0; i < 4; ++i) {
    // High word first and each word big-endian, unlike the MD5 length.
    Context.Buffer[56 + i] = static_cast<uint8_t>(Context.BitCount[1] >> (24 - 8 * i));
    Context.Buffer[60 + i] = static_cast<uint8_t>(Context.BitCount[0] >> (24 - 8 * i));
  }
  SHA256Compress(Context.State, Context.Buffer);
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 4; ++j) Digest[4 * i + j] = static_cast<uint8_t>(Context.State[i] >> (24 - 8 * j));
  WipeBytes(&Context, sizeof(Context));
}

bool SHA256UseProcessor(bool Allow) {
  // Process-wide: digests running on other threads follow the switch too. The return value stays
  // false where the processor has no such instructions, whatever Allow says.
  SHAInstructionsAllowed.store(Allow);
  return UseSHAInstructions();
}

std::string SHA256String(const std::string& Text, bool Hex) {
  SHA256Context Context;
  SHA256Init(Context);
  SHA256Update(Context, Text.data(), Text.size());
  uint8_t Digest[32];
  SHA256Final(Context, Digest);
  return DigestResult(Digest, 32, Hex);
}

}  // namespace qz
