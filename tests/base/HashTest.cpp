/*
 * Runs four hash classes against published digests, against each other and against their own
 * built-in reference values. Work on a hash object follows one order: Reset, then zero or more
 * Feed calls, then Finish, after which DigestText gives the raw digest bytes and Hex makes them
 * readable. DigestOf wraps that order for inputs held in one string, while tests that split the
 * input, reuse an object or look into its memory spell it out.
 */
#include "base/Hash.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "support/TestUtil.h"

namespace qz {
namespace {

using test::Hex;

// Builds a new object for each call, so no state passes from one digest to the next. The length
// goes along with the pointer, so zero bytes in Text would be hashed like others.
template <class T>
std::string DigestOf(const std::string& Text) {
  T H;
  H.Reset();
  H.Feed(Text.data(), Text.size());
  H.Finish();
  return Hex(H.DigestText());
}

// One input with its expected digests in lower-case hex: 32 characters for the 16 bytes of MD4, 40
// for the 20 bytes of RIPEMD-160.
struct Vector {
  const char* Text;
  const char* MD4;        // RFC 1320 test suite
  const char* RipeMD160;  // the published RIPEMD-160 test set
};

// 80 bytes, so more than one 64-byte block. It must stay defined above Vectors, which keeps the
// pointer from its c_str().
const std::string Digits8 =
    "12345678901234567890123456789012345678901234567890123456789012345678901234567890";

const Vector Vectors[] = {
    {"", "31d6cfe0d16ae931b73c59d7e0c089c0", "9c1185a5c5e9fc54612808977ee8f548b2258d31"},
    {"a", "bde52cb31de33e46245e05fbdbd6fb24", "0bdc9d2d256b3ee9daae347be6f4dc835a467ffe"},
    {"abc", "a448017aaf21d8525fc10ae87aa6729d", "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc"},
    {"message digest", "d9130a8164549fe818874806e1c7014b", "5d0689ef49d2fae572b881b123a85ffa21595f36"},
    {"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9",
     "f71c27109c692c1b56bbdceb5b9d2865b3708dbc"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "043f8582f241db351ce627e153e7f0e4",
     "b0e20b6e3116640286ed3a87a5713079b21f5189"},
    {Digits8.c_str(), "e33b4ddc9c38f2199c3e7b164fcc0536", "9b752e45573d4b39f4dbd3323cab82bf63326bfb"},
};

TEST(HashTest, MD4AndRipeMD160PublishedVectors) {
  for (const auto& V : Vectors) {
    SCOPED_TRACE(V.Text);
    EXPECT_EQ(DigestOf<THash_MD4>(V.Text), V.MD4);
    EXPECT_EQ(DigestOf<THash_RipeMD160>(V.Text), V.RipeMD160);
  }
}

// 14 groups of 4 letters are 56 bytes, or 448 bits. The padding byte and the 8-byte length no
// longer fit in the same 64-byte block, so a second one is needed.
const char* const Fips448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";

TEST(HashTest, SHA1AndSHA0Vectors) {
  EXPECT_EQ(DigestOf<THash_SHA1>("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(DigestOf<THash_SHA1>(Fips448), "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
  // 1000000 bytes are exactly 15625 blocks of 64, so the padding gets a block of its own.
  EXPECT_EQ(DigestOf<THash_SHA1>(std::string(1000000, 'a')), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
  // THash_SHA with Rotate off is SHA-0.
  EXPECT_EQ(DigestOf<THash_SHA>("abc"), "0164b8a914cd2a5e74c4f7ff082c4d97f1edf880");
  EXPECT_EQ(DigestOf<THash_SHA>(Fips448), "d2516ee1acfa5baf33dfc1c471e438449ef134c8");
  THash_SHA Sha;
  // SHA-1 differs from SHA-0 only by a one-bit rotation in the message schedule, so with it on the
  // digest must equal that of THash_SHA1.
  Sha.Rotate = true;
  Sha.Reset();
  Sha.Feed("abc", 3);
  Sha.Finish();
  EXPECT_EQ(Hex(Sha.DigestText()), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(HashTest, SizesAndClassNames) {
  // Sizes and Names are matched to this list by index, so a new class needs its entry at the same
  // place in all three.
  std::vector<std::unique_ptr<THash>> All;
  All.push_back(std::make_unique<THash_MD4>());
  All.push_back(std::make_unique<THash_RipeMD160>());
  All.push_back(std::make_unique<THash_SHA>());
  All.push_back(std::make_unique<THash_SHA1>());
  const int32_t Sizes[] = {16, 20, 20, 20};
  const char* Names[] = {"THash_MD4", "THash_RipeMD160", "THash_SHA", "THash_SHA1"};
  for (size_t i = 0; i < All.size(); ++i) {
    SCOPED_TRACE(Names[i]);
    EXPECT_EQ(All[i]->ClassName(), Names[i]);
    EXPECT_EQ(All[i]->DigestSize(), Sizes[i]);
    // The class's reference value is its digest of "abc".
    All[i]->Reset();
    All[i]->Feed("abc", 3);
    All[i]->Finish();
    // Raw bytes are compared here, not hex. CheckDigest carries no length and a digest may contain
    // zero bytes, hence the explicit size.
    EXPECT_EQ(All[i]->DigestText(),
              std::string(static_cast<const char*>(All[i]->CheckDigest()), static_cast<size_t>(Sizes[i])));
  }
}

// Feeding in pieces must give the digest of the whole, for every class and
// piece size around the block length, and for lengths around the padding
// limits (55/56 bytes take one final block or two).
TEST(HashTest, PiecewiseFeedingAndPaddingLimits) {
  std::string Text;
  // As 7 is odd, the values repeat only after 256 bytes, so neighbouring 64-byte blocks differ and
  // a block taken twice or out of order changes the digest.
  for (int i = 0; i < 300; ++i) Text += static_cast<char>((i * 7 + 3) & 0xFF);
  for (size_t Len : {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 128, 300}) {
    const std::string Part = Text.substr(0, Len);
    for (size_t Piece : {1, 63, 64, 65}) {
      SCOPED_TRACE(std::to_string(Len) + " in pieces of " + std::to_string(Piece));
      std::unique_ptr<THash> Whole[] = {std::make_unique<THash_MD4>(), std::make_unique<THash_RipeMD160>(),
                                        std::make_unique<THash_SHA>(), std::make_unique<THash_SHA1>()};
      std::unique_ptr<THash> Parts[] = {std::make_unique<THash_MD4>(), std::make_unique<THash_RipeMD160>(),
                                        std::make_unique<THash_SHA>(), std::make_unique<THash_SHA1>()};
      for (int k = 0; k < 4; ++k) {
        Whole[k]->Reset();
        Whole[k]->Feed(Part.data(), Part.size());
        Whole[k]->Finish();
        Parts[k]->Reset();
        // The last piece may be short: 120 bytes in pieces of 63 are fed as 63 and 57. With Len 0
        // nothing is fed at all, and Finish directly after Reset must still give the digest of
        // empty input.
        for (size_t p = 0; p < Len; p += Piece) Parts[k]->Feed(Part.data() + p, std::min(Piece, Len - p));
        Parts[k]->Finish();
        EXPECT_EQ(Whole[k]->DigestText(), Parts[k]->DigestText());
      }
    }
  }
}

TEST(HashTest, ResetStartsOver) {
  THash_SHA1 H;
  H.Reset();
  H.Feed("garbage", 7);
  H.Finish();
  H.Reset();
  H.Feed("abc", 3);
  H.Finish();
  EXPECT_EQ(Hex(H.DigestText()), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(HashTest, DestructionWipesTheDigest) {
  // The test owns the memory, so the bytes can still be looked at once the object is destroyed.
  alignas(THash_SHA1) unsigned char Storage[sizeof(THash_SHA1)];
  auto* H = new (Storage) THash_SHA1();
  H->Reset();
  H->Feed("abc", 3);
  H->Finish();
  // The check below proves that the 20 digest bytes lie inside the object itself.
  const size_t Offset = static_cast<size_t>(static_cast<const unsigned char*>(H->DigestPointer()) - Storage);
  ASSERT_LE(Offset + 20, sizeof(Storage));
  // Without a nonzero digest beforehand, the final comparison would pass even if nothing were
  // wiped.
  ASSERT_NE(std::memcmp(Storage + Offset, std::string(20, '\0').data(), 20), 0);
  H->~THash_SHA1();
  EXPECT_EQ(std::memcmp(Storage + Offset, std::string(20, '\0').data(), 20), 0);
}

TEST(HashTest, SwapWordBytesInPlaceAndCopy) {
  const unsigned char In[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  unsigned char Out[8];
  // The last argument counts 4-byte words, so 2 covers all 8 bytes.
  SwapWordBytes(In, Out, 2);
  const unsigned char Want[8] = {4, 3, 2, 1, 8, 7, 6, 5};
  EXPECT_EQ(std::memcmp(Out, Want, 8), 0);
  // Source and target are the same buffer here, and a second swap restores the input.
  SwapWordBytes(Out, Out, 2);
  EXPECT_EQ(std::memcmp(Out, In, 8), 0);
}

// The byte count is 64-bit: an input past 512 MiB (where a 32-bit bit count
// wraps) still digests right. The input is 513 MiB of zero bytes.
TEST(HashTest, InputsPast512MiB) {
  const std::vector<char> Chunk(1 << 20, 0);
  THash_SHA1 H;
  H.Reset();
  // 513 MiB are 4303355904 bits, 8388608 more than 2^32. A 32-bit count would record just those
  // 8388608 bits, the length of a 1 MiB input.
  for (int i = 0; i < 513; ++i) H.Feed(Chunk.data(), Chunk.size());
  H.Finish();
  // hashlib.sha1(bytes(513 << 20)).hexdigest()
  EXPECT_EQ(Hex(H.DigestText()), "56b0894b2b968f40e7a5e9240d242c19f7c56b70");
}

}  // namespace
}  // namespace qz
