/*
 * Computes MD4, RIPEMD-160, SHA-0 and SHA-1 digests over 64-byte blocks. Feed passes the message
 * through FeedBlocks, which hands each whole block to the virtual CompressBlock, so a derived
 * class changes the algorithm while buffering, counting and padding stay in THash_MD4. The
 * compress functions update the chaining words in Digest, and Finish adds the padding that
 * completes the last block. Finish leaves Count as it is, so Reset has to come before the next
 * message.
 */
#include "base/Hash.h"

#include <cstring>

namespace qz {

namespace {

// The mask keeps the right shift in range: for N = 0 it shifts by 0 instead of by 32, which C++
// leaves undefined.
inline uint32_t Rol(uint32_t X, unsigned N) { return (X << N) | (X >> ((32 - N) & 31)); }

// Builds the word byte by byte, so P needs no alignment and the host's byte order does not matter:
// 01 02 03 04 gives 0x04030201.
inline uint32_t LoadLE(const uint8_t* P) {
  return uint32_t(P[0]) | (uint32_t(P[1]) << 8) | (uint32_t(P[2]) << 16) | (uint32_t(P[3]) << 24);
}

// Counterpart for SHA, whose words are big-endian: 01 02 03 04 gives 0x01020304.
inline uint32_t LoadBE(const uint8_t* P) {
  return (uint32_t(P[0]) << 24) | (uint32_t(P[1]) << 16) | (uint32_t(P[2]) << 8) | uint32_t(P[3]);
}

// One table serves every class: MD4 starts from the first four words, RIPEMD-160 and SHA from the
// first five.
constexpr uint32_t InitialDigest[10] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0,
                                        0x76543210, 0xFEDCBA98, 0x89ABCDEF, 0x01234567, 0x3C2D1E0F};

// Reference values reported by CheckDigest: the digests of "abc".
constexpr uint8_t MD4Check[16] = {0xa4, 0x48, 0x01, 0x7a, 0xaf, 0x21, 0xd8, 0x52,
                                  0x5f, 0xc1, 0x0a, 0xe8, 0x7a, 0xa6, 0x72, 0x9d};
constexpr uint8_t RipeMD160Check[20] = {0x8e, 0xb2, 0x08, 0xf7, 0xe0, 0x5d, 0x98, 0x7a, 0x9b, 0x04,
                                        0x4a, 0x8e, 0x98, 0xc6, 0xb0, 0x87, 0xf1, 0x5a, 0x0b, 0xfc};
constexpr uint8_t SHA0Check[20] = {0x01, 0x64, 0xb8, 0xa9, 0x14, 0xcd, 0x2a, 0x5e, 0x74, 0xc4,
                                   0xf7, 0xff, 0x08, 0x2c, 0x4d, 0x97, 0xf1, 0xed, 0xf8, 0x80};
constexpr uint8_t SHA1Check[20] = {0xa9, 0x99, 0x3e, 0x36, 0x47, 0x06, 0x81, 0x6a, 0xba, 0x3e,
                                   0x25, 0x71, 0x78, 0x50, 0xc2, 0x6c, 0x9c, 0xd0, 0xd8, 0x9d};

// ---- MD4 ------------------------------------------------------------------

void MD4Compress(uint32_t* D, const uint8_t* Block) {
  uint32_t X[16];
  for (int i = 0; i < 16; ++i) X[i] = LoadLE(Block + 4 * i);
  uint32_t a = D[0], b = D[1], c = D[2], d = D[3];
// Takes the bit of y where x is 1 and that of z where x is 0.
#define QZ_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
// Majority: a result bit is 1 when at least two of the three inputs have it set.
#define QZ_G(x, y, z) (((x) & (y)) | ((z) & ((x) | (y))))
#define QZ_H(x, y, z) ((x) ^ (y) ^ (z))
// Each step changes only its first argument. The calls below rotate the argument order instead of
// moving four variables, so the order of the steps must stay as it is.
#define QZ_R1(a, b, c, d, k, s) a = Rol(a + QZ_F(b, c, d) + X[k], s)
#define QZ_R2(a, b, c, d, k, s) a = Rol(a + QZ_G(b, c, d) + X[k] + 0x5A827999u, s)
#define QZ_R3(a, b, c, d, k, s) a = Rol(a + QZ_H(b, c, d) + X[k] + 0x6ED9EBA1u, s)
  QZ_R1(a, b, c, d, 0, 3);  QZ_R1(d, a, b, c, 1, 7);  QZ_R1(c, d, a, b, 2, 11);  QZ_R1(b, c, d, a, 3, 19);
  QZ_R1(a, b, c, d, 4, 3);  QZ_R1(d, a, b, c, 5, 7);  QZ_R1(c, d, a, b, 6, 11);  QZ_R1(b, c, d, a, 7, 19);
  QZ_R1(a, b, c, d, 8, 3);  QZ_R1(d, a, b, c, 9, 7);  QZ_R1(c, d, a, b, 10, 11); QZ_R1(b, c, d, a, 11, 19);
  QZ_R1(a, b, c, d, 12, 3); QZ_R1(d, a, b, c, 13, 7); QZ_R1(c, d, a, b, 14, 11); QZ_R1(b, c, d, a, 15, 19);
  // Round two reads the block as a 4 by 4 grid, column by column: 0, 4, 8, 12, then 1, 5, 9, 13.
  QZ_R2(a, b, c, d, 0, 3);  QZ_R2(d, a, b, c, 4, 5);  QZ_R2(c, d, a, b, 8, 9);   QZ_R2(b, c, d, a, 12, 13);
  QZ_R2(a, b, c, d, 1, 3);  QZ_R2(d, a, b, c, 5, 5);  QZ_R2(c, d, a, b, 9, 9);   QZ_R2(b, c, d, a, 13, 13);
  QZ_R2(a, b, c, d, 2, 3);  QZ_R2(d, a, b, c, 6, 5);  QZ_R2(c, d, a, b, 10, 9);  QZ_R2(b, c, d, a, 14, 13);
  QZ_R2(a, b, c, d, 3, 3);  QZ_R2(d, a, b, c, 7, 5);  QZ_R2(c, d, a, b, 11, 9);  QZ_R2(b, c, d, a, 15, 13);
  // Round three takes the words in bit-reversed index order: 0, 8, 4, 12, 2, 10 and so on.
  QZ_R3(a, b, c, d, 0, 3);  QZ_R3(d, a, b, c, 8, 9);  QZ_R3(c, d, a, b, 4, 11);  QZ_R3(b, c, d, a, 12, 15);
  QZ_R3(a, b, c, d, 2, 3);  QZ_R3(d, a, b, c, 10, 9); QZ_R3(c, d, a, b, 6, 11);  QZ_R3(b, c, d, a, 14, 15);
  QZ_R3(a, b, c, d, 1, 3);  QZ_R3(d, a, b, c, 9, 9);  QZ_R3(c, d, a, b, 5, 11);  QZ_R3(b, c, d, a, 13, 15);
  QZ_R3(a, b, c, d, 3, 3);  QZ_R3(d, a, b, c, 11, 9); QZ_R3(c, d, a, b, 7, 11);  QZ_R3(b, c, d, a, 15, 15);
#undef QZ_F
#undef QZ_G
#undef QZ_H
#undef QZ_R1
#undef QZ_R2
#undef QZ_R3
  // Adding the old chaining value makes the result depend on all earlier blocks, not just on this
  // one.
  D[0] += a;
  D[1] += b;
  D[2] += c;
  D[3] += d;
}

// ---- RIPEMD-160 -------------------------------------------------------------

constexpr uint8_t RL[80] = {0, 1, 2,  3,  4,  5,  6,  7,  8, 9, 10, 11, 12, 13, 14, 15, 7,  4,  13, 1,
                            10, 6, 15, 3, 12, 0, 9, 5, 2, 14, 11, 8, 3, 10, 14, 4, 9, 15, 8, 1,
                            2, 7, 0, 6, 13, 11, 5, 12, 1, 9, 11, 10, 0, 8, 12, 4, 13, 3, 7, 15,
                            14, 5, 6, 2, 4, 0, 5, 9, 7, 12, 2, 10, 14, 1, 3, 8, 11, 6, 15, 13};
// Word order of the right line; like RL, each run of 16 entries uses every block word once.
constexpr uint8_t RR[80] = {5, 14, 7, 0, 9, 2, 11, 4, 13, 6, 15, 8, 1, 10, 3, 12, 6, 11, 3, 7,
                            0, 13, 5, 10, 14, 15, 8, 12, 4, 9, 1, 2, 15, 5, 1, 3, 7, 14, 6, 9,
                            11, 8, 12, 2, 10, 0, 4, 13, 8, 6, 4, 1, 3, 11, 15, 0, 5, 12, 2, 13,
                            9, 7, 10, 14, 12, 15, 10, 4, 1, 5, 8, 7, 6, 2, 13, 14, 0, 3, 9, 11};
// Rotation of the left line at each step; these and the right line's all lie between 5 and 15.
constexpr uint8_t SL[80] = {11, 14, 15, 12, 5, 8, 7, 9, 11, 13, 14, 15, 6, 7, 9, 8, 7, 6, 8, 13,
                            11, 9, 7, 15, 7, 12, 15, 9, 11, 7, 13, 12, 11, 13, 6, 7, 14, 9, 13, 15,
                            14, 8, 13, 6, 5, 12, 7, 5, 11, 12, 14, 15, 14, 15, 9, 8, 9, 14, 5, 6,
                            8, 6, 5, 12, 9, 15, 5, 11, 6, 8, 13, 12, 5, 12, 13, 14, 11, 8, 5, 6};
constexpr uint8_t SR[80] = {8, 9, 9, 11, 13, 15, 15, 5, 7, 7, 8, 11, 14, 14, 12, 6, 9, 13, 15, 7,
                            12, 8, 9, 11, 7, 7, 12, 7, 6, 15, 13, 11, 9, 7, 15, 11, 8, 6, 6, 14,
                            12, 13, 5, 14, 13, 13, 7, 5, 15, 5, 8, 11, 14, 14, 6, 14, 6, 9, 12, 9,
                            12, 5, 15, 8, 8, 5, 12, 9, 12, 5, 14, 6, 8, 13, 6, 5, 15, 13, 11, 11};
constexpr uint32_t KL[5] = {0x00000000, 0x5A827999, 0x6ED9EBA1, 0x8F1BBCDC, 0xA953FD4E};
constexpr uint32_t KR[5] = {0x50A28BE6, 0x5C4DD124, 0x6D703EF3, 0x7A6D76E9, 0x00000000};

inline uint32_t RipeF(int Round, uint32_t x, uint32_t y, uint32_t z) {
  switch (Round) {
    case 0: return x ^ y ^ z;
    case 1: return (x & y) | (~x & z);
    case 2: return (x | ~y) ^ z;
    case 3: return (x & z) | (y & ~z);
    default: return x ^ (y | ~z);
  }
}

// Runs two independent 80-step lines from the same chaining value over the same block, then folds
// both into Digest.
void RipeMD160Compress(uint32_t* D, const uint8_t* Block) {
  uint32_t X[16];
  for (int i = 0; i < 16; ++i) X[i] = LoadLE(Block + 4 * i);
  uint32_t al = D[0], bl = D[1], cl = D[2], dl = D[3], el = D[4];
  uint32_t ar = al, br = bl, cr = cl, dr = dl, er = el;
  for (int j = 0; j < 80; ++j) {
    // Sixteen steps make a round: step 37 is in round 2.
    const int r = j >> 4;
    uint32_t t = Rol(al + RipeF(r, bl, cl, dl) + X[RL[j]] + KL[r], SL[j]) + el;
    al = el; el = dl; dl = Rol(cl, 10); cl = bl; bl = t;
    t = Rol(ar + RipeF(4 - r, br, cr, dr) + X[RR[j]] + KR[r], SR[j]) + er;
    ar = er; er = dr; dr = Rol(cr, 10); cr = br; br = t;
  }
  // The sums are shifted by one word against Digest. The new D[0] waits in t because the old D[0]
  // is still needed for D[4].
  const uint32_t t = D[1] + cl + dr;
  D[1] = D[2] + dl + er;
  D[2] = D[3] + el + ar;
  D[3] = D[4] + al + br;
  D[4] = D[0] + bl + cr;
  D[0] = t;
}

// ---- SHA-0 / SHA-1 ----------------------------------------------------------

template <bool Rot>
void SHACompress(uint32_t* D, const uint8_t* Block) {
  // Sixteen words are enough for all 80 steps, since a schedule word depends on none older than 16
  // steps back. Word 16, for example, is made from words 13, 8, 2 and 0.
  uint32_t W[16];
  for (int i = 0; i < 16; ++i) W[i] = LoadBE(Block + 4 * i);
  uint32_t a = D[0], b = D[1], c = D[2], d = D[3], e = D[4];
  // Schedule word i (16 and on) overwrites W[i & 15] in place.
#define QZ_W(i)                                                                         \
  (W[(i) & 15] = Rot ? Rol(W[((i) + 13) & 15] ^ W[((i) + 8) & 15] ^ W[((i) + 2) & 15] ^ W[(i) & 15], 1) \
                     : (W[((i) + 13) & 15] ^ W[((i) + 8) & 15] ^ W[((i) + 2) & 15] ^ W[(i) & 15]))
// w must appear exactly once here: QZ_W stores into W when evaluated, so a second use would
// compute the schedule word twice. For the same reason the steps must run in ascending order.
#define QZ_STEP(a, b, c, d, e, f, k, w) \
  e += Rol(a, 5) + (f) + (k) + (w);     \
  b = Rol(b, 30)
#define QZ_F1(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
#define QZ_F2(b, c, d) ((b) ^ (c) ^ (d))
#define QZ_F3(b, c, d) (((b) & (c)) | ((d) & ((b) | (c))))
#define QZ_R0(a, b, c, d, e, i) QZ_STEP(a, b, c, d, e, QZ_F1(b, c, d), 0x5A827999u, W[i])
#define QZ_R1(a, b, c, d, e, i) QZ_STEP(a, b, c, d, e, QZ_F1(b, c, d), 0x5A827999u, QZ_W(i))
#define QZ_R2(a, b, c, d, e, i) QZ_STEP(a, b, c, d, e, QZ_F2(b, c, d), 0x6ED9EBA1u, QZ_W(i))
#define QZ_R3(a, b, c, d, e, i) QZ_STEP(a, b, c, d, e, QZ_F3(b, c, d), 0x8F1BBCDCu, QZ_W(i))
#define QZ_R4(a, b, c, d, e, i) QZ_STEP(a, b, c, d, e, QZ_F2(b, c, d), 0xCA62C1D6u, QZ_W(i))
// After five steps each variable is back in its first role, so the groups can follow one another
// with the same argument order.
#define QZ_FIVE(R, i)          \
  R(a, b, c, d, e, (i));     \
  R(e, a, b, c, d, (i) + 1); \
  R(d, e, a, b, c, (i) + 2); \
  R(c, d, e, a, b, (i) + 3); \
  R(b, c, d, e, a, (i) + 4)
  // Steps 0 to 15 use the block words directly. Step 15 stands alone, and steps 16 to 19, the
  // first to extend the schedule, complete its group of five, so step 20 starts with a in first
  // place again.
  QZ_FIVE(QZ_R0, 0); QZ_FIVE(QZ_R0, 5); QZ_FIVE(QZ_R0, 10);
  QZ_R0(a, b, c, d, e, 15);
  QZ_R1(e, a, b, c, d, 16); QZ_R1(d, e, a, b, c, 17); QZ_R1(c, d, e, a, b, 18); QZ_R1(b, c, d, e, a, 19);
  QZ_FIVE(QZ_R2, 20); QZ_FIVE(QZ_R2, 25); QZ_FIVE(QZ_R2, 30); QZ_FIVE(QZ_R2, 35);
  QZ_FIVE(QZ_R3, 40); QZ_FIVE(QZ_R3, 45); QZ_FIVE(QZ_R3, 50); QZ_FIVE(QZ_R3, 55);
  QZ_FIVE(QZ_R4, 60); QZ_FIVE(QZ_R4, 65); QZ_FIVE(QZ_R4, 70); QZ_FIVE(QZ_R4, 75);
#undef QZ_W
#undef QZ_STEP
#undef QZ_F1
#undef QZ_F2
#undef QZ_F3
#undef QZ_R0
#undef QZ_R1
#undef QZ_R2
#undef QZ_R3
#undef QZ_R4
#undef QZ_FIVE
  D[0] += a;
  D[1] += b;
  D[2] += c;
  D[3] += d;
  D[4] += e;
}

}  // namespace

// ---- THash --------------------------------------------------------------------

THash::~THash() = default;

// The explicit length keeps zero bytes inside the digest from ending the string.
std::string THash::DigestText() const {
  return std::string(static_cast<const char*>(DigestPointer()), static_cast<size_t>(DigestSize()));
}

// ---- THash_MD4 ----------------------------------------------------------------

THash_MD4::THash_MD4() {
  // Sets the same state as Reset, so a new object can be fed at once.
  std::memcpy(Digest, InitialDigest, sizeof(Digest));
  std::memset(Buffer, 0, sizeof(Buffer));
}

THash_MD4::~THash_MD4() {
  WipeBytes(Digest, sizeof(Digest));
  WipeBytes(Buffer, sizeof(Buffer));
  WipeBytes(&Count, sizeof(Count));
}

const void* THash_MD4::CheckDigest() const { return MD4Check; }

// Leaves Rotate alone, so a THash_SHA1 object stays SHA-1 when it is used again.
void THash_MD4::Reset() {
  std::memset(Buffer, 0, sizeof(Buffer));
  Count = 0;
  std::memcpy(Digest, InitialDigest, sizeof(Digest));
}

void THash_MD4::Feed(const void* Data, size_t Size) {
  if (Size == 0) return;
  // The fill level of Buffer is not stored but derived from Count, so it must be read before Count
  // grows. With Count 60 and Size 10, four bytes complete the block and six remain.
  const size_t Index = static_cast<size_t>(Count % 64);
  Count += Size;
  FeedBlocks(Buffer, Index, Data, Size, [this](const uint8_t* Block) { CompressBlock(Block); });
}

void THash_MD4::PadAndCompress(bool BigEndian) {
  const size_t Index = static_cast<size_t>(Count % 64);
  // Index is at most 63, because Feed compresses full blocks at once, so the marker byte always
  // fits.
  Buffer[Index] = 0x80;
  std::memset(Buffer + Index + 1, 0, 63 - Index);
  // The length needs bytes 56 to 63. With 55 bytes pending the marker lands on 55 and one block is
  // enough; with 56 it takes the first length byte, so this block goes out and the length follows
  // in a second one.
  if (Index >= 56) {
    CompressBlock(Buffer);
    std::memset(Buffer, 0, 64);
  }
  // The length is in bits: "abc" gives 24, stored in byte 56 when little-endian and in byte 63
  // when big-endian.
  const uint64_t Bits = Count * 8;
  for (int i = 0; i < 8; ++i) {
    const uint8_t B = static_cast<uint8_t>(Bits >> (8 * i));
    Buffer[BigEndian ? 63 - i : 56 + i] = B;
  }
  CompressBlock(Buffer);
  std::memset(Buffer, 0, 64);
}

// MD4 and RIPEMD-160 define their digest bytes as little-endian words, so on a little-endian host
// Digest can be read as it stands.
void THash_MD4::Finish() { PadAndCompress(false); }

void THash_MD4::CompressBlock(const uint8_t* Block) { MD4Compress(Digest, Block); }

// ---- THash_RipeMD160 ----------------------------------------------------------

const void* THash_RipeMD160::CheckDigest() const { return RipeMD160Check; }

void THash_RipeMD160::CompressBlock(const uint8_t* Block) { RipeMD160Compress(Digest, Block); }

// ---- THash_SHA / THash_SHA1 ---------------------------------------------------

const void* THash_SHA::CheckDigest() const { return SHA0Check; }

// SHA output is big-endian, so the five words are swapped in place: 0xA9993E36 then reads as a9 99
// 3e 36 on a little-endian host. Digest no longer holds chaining words after that.
void THash_SHA::Finish() {
  PadAndCompress(true);
  SwapWordBytes(Digest, Digest, 5);
}

// Rotate is read for each block, so it must not change between Reset and Finish.
void THash_SHA::CompressBlock(const uint8_t* Block) {
  if (Rotate)
    SHACompress<true>(Digest, Block);
  else
    SHACompress<false>(Digest, Block);
}

const void* THash_SHA1::CheckDigest() const { return SHA1Check; }

// ---- helpers ------------------------------------------------------------------

void SwapWordBytes(const void* Source, void* Dest, size_t Count) {
  const uint8_t* S = static_cast<const uint8_t*>(Source);
  uint8_t* D = static_cast<uint8_t*>(Dest);
  for (size_t i = 0; i < Count; ++i) {
    // Each word is read whole before it is written, which is what lets Source and Dest be the
    // same; memcpy also allows unaligned areas.
    uint32_t W;
    std::memcpy(&W, S + 4 * i, 4);
    W = __builtin_bswap32(W);
    std::memcpy(D + 4 * i, &W, 4);
  }
}

void WipeBytes(void* Data, size_t Size) {
  // Writes through a volatile pointer count as observable, so the compiler must keep them even if
  // the memory is not read again.
  volatile uint8_t* P = static_cast<volatile uint8_t*>(Data);
  for (size_t i = 0; i < Size; ++i) P[i] = 0;
}

}  // namespace qz
