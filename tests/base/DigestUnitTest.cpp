/*
 * Checks MD5, HMAC-MD5, SHA-1 and SHA-256 against published vectors and against Python on seeded
 * random input. The one-call functions return hex text or raw bytes according to their flag; the
 * streaming forms go through set-up, feeding and finishing, and must give the same digest wherever
 * the input is cut. SHA-256 is also run with the processor's instructions switched on and off, a
 * setting that outlasts the call and is therefore put back. The last test looks at what finishing
 * leaves in a context.
 */
#include "base/DigestUnit.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/Hash.h"
#include "support/TestUtil.h"

namespace qz {
namespace {

using test::Hex;
using test::Unhex;

// The vectors reach the different padding cases. The 62-byte text has no room left in its 64-byte
// block for the end marker and the 8-byte length (62 + 1 + 8 = 71), so padding runs into a second
// block, and the 80-byte text is longer than a block by itself.
TEST(DigestUnitTest, MD5Rfc1321Suite) {
  const struct {
    std::string Text;
    const char* Digest;
  } Cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Text);
    EXPECT_EQ(MD5String(C.Text, true), C.Digest);
    EXPECT_EQ(MD5String(C.Text, false), Unhex(C.Digest));
    EXPECT_EQ(MD5Buffer(C.Text.data(), static_cast<uint32_t>(C.Text.size()), true), C.Digest);
  }
}

// The 80-byte keys exceed the 64-byte block and are hashed before use, while the shorter ones are
// filled up with zeros. The last text, at 73 bytes, is longer than a block as well.
TEST(DigestUnitTest, HMACMD5Rfc2202Suite) {
  const struct {
    std::string Key, Text;
    const char* Mac;
  } Cases[] = {
      {std::string(16, '\x0b'), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
      {"Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
      {std::string(16, '\xaa'), std::string(50, '\xdd'), "56be34521d144c88dbb8c733f0e8b3f6"},
      {Unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
       "697eaf0aca3a3aea3a75164746ffaa79"},
      {std::string(16, '\x0c'), "Test With Truncation", "56461ef2342edc00f9bab995690efd4c"},
      {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
      {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
       "6f630fad67cda0ee1fb1f562db3aa53e"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Text);
    EXPECT_EQ(HMACMD5String(C.Key, C.Text), C.Mac);
  }
}

TEST(DigestUnitTest, SHAFipsVectorsRawAndHex) {
  // These 56 bytes (448 bits) are the shortest length whose padding needs another block: 56 + 1 +
  // 8 = 65.
  const std::string Msg448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  EXPECT_EQ(SHA1String("abc", true), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(SHA1String(Msg448, true), "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
  EXPECT_EQ(SHA256String("abc", true), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(SHA256String(Msg448, true), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(SHA1String("abc", false), Unhex("a9993e364706816aba3e25717850c26c9cd0d89d"));
  EXPECT_EQ(SHA256String("abc", false).size(), 32u);
  EXPECT_EQ(SHA1String("abc", false).size(), 20u);
  EXPECT_EQ(MD5String("abc", false).size(), 16u);
}

// Every length 0..300 (so every padding case), HMAC keys of 0..130 bytes
// (64 is used as it is, 65 is hashed first), and the streaming forms fed at
// random split points, all against Python's hashlib and hmac in one run.
TEST(DigestUnitTest, MatchesPythonForEveryLengthAndSplit) {
  // The fixed seed gives the same texts, keys and split points on each run, so a failing length
  // can be reproduced.
  std::mt19937 Rng(20261212);
  std::vector<std::string> Texts, Keys;
  std::ostringstream In;
  for (int Len = 0; Len <= 300; ++Len) {
    std::string T(static_cast<size_t>(Len), '\0');
    for (auto& C : T) C = static_cast<char>(Rng());
    // Key lengths run from 0 to 130 and then start again: text length 130 has a 130-byte key, 131
    // an empty one, and 200 a key of 69 bytes.
    std::string K(static_cast<size_t>(Len % 131), '\0');
    for (auto& C : K) C = static_cast<char>(Rng());
    Texts.push_back(T);
    Keys.push_back(K);
    // Hex lets arbitrary bytes pass through a line-based pipe. For length 0 both fields are empty,
    // but the space between them remains, so the script does not skip the line as blank.
    In << Hex(T) << ' ' << Hex(K) << '\n';
  }
  const std::string Out = test::RunPython(
      "import sys, hashlib, hmac\n"
      "for line in sys.stdin.read().split('\\n'):\n"
      "    if not line: continue\n"
      "    t, k = (bytes.fromhex(x) for x in (line.split(' ') + [''])[:2])\n"
      "    print(hashlib.md5(t).hexdigest(), hashlib.sha1(t).hexdigest(), hashlib.sha256(t).hexdigest(),\n"
      "          hmac.new(k, t, 'md5').hexdigest())\n",
      In.str());
  std::istringstream Lines(Out);
  for (size_t i = 0; i < Texts.size(); ++i) {
    SCOPED_TRACE("length " + std::to_string(i));
    std::string Md5, Sha1, Sha256, Mac;
    // The script prints four digests for a text, in this order. Output that ends early stops the
    // test here instead of comparing empty strings.
    ASSERT_TRUE(Lines >> Md5 >> Sha1 >> Sha256 >> Mac);
    const std::string& T = Texts[i];
    EXPECT_EQ(MD5String(T, true), Md5);
    EXPECT_EQ(SHA1String(T, true), Sha1);
    EXPECT_EQ(SHA256String(T, true), Sha256);
    EXPECT_EQ(HMACMD5String(Keys[i], T), Mac);

    // The same digests fed in three random pieces.
    size_t A = T.empty() ? 0 : Rng() % (T.size() + 1), B = T.empty() ? 0 : Rng() % (T.size() + 1);
    // Once ordered, 0 <= A <= B <= size holds and no piece has a negative length. For 10 bytes and
    // the draws 7 and 3 the pieces are 0-3, 3-7 and 7-10; a piece may also be empty.
    if (A > B) std::swap(A, B);
    MD5Context M;
    SHA256Context S;
    THash_SHA1 H;
    MD5Init(M);
    SHA256Init(S);
    H.Reset();
    for (auto [From, To] : {std::pair{size_t(0), A}, std::pair{A, B}, std::pair{B, T.size()}}) {
      MD5Update(M, T.data() + From, To - From);
      SHA256Update(S, T.data() + From, To - From);
      H.Feed(T.data() + From, To - From);
    }
    uint8_t D5[16], D256[32];
    MD5Final(M, D5);
    SHA256Final(S, D256);
    H.Finish();
    EXPECT_EQ(Hex(std::string(reinterpret_cast<char*>(D5), 16)), Md5);
    EXPECT_EQ(Hex(std::string(reinterpret_cast<char*>(D256), 32)), Sha256);
    EXPECT_EQ(Hex(H.DigestText()), Sha1);
  }
}

// The SHA-256 of the processor's SHA instructions (where it has them) and the
// portable code agree on every length that crosses block boundaries, fed
// whole and at every split of a three-block text.
TEST(DigestUnitTest, SHA256ProcessorAndPortablePathsAgree) {
  std::mt19937 Rng(7);
  std::string Data(3000, '\0');
  for (auto& C : Data) C = static_cast<char>(Rng());
  // Hashes the first Length bytes of Data in two pieces cut at Split. Split must not exceed
  // Length, or the size of the second piece wraps around.
  auto Streamed = [&](size_t Length, size_t Split) {
    SHA256Context S;
    SHA256Init(S);
    SHA256Update(S, Data.data(), Split);
    SHA256Update(S, Data.data() + Split, Length - Split);
    uint8_t D[32];
    SHA256Final(S, D);
    return std::string(reinterpret_cast<char*>(D), 32);
  };
  // The result tells whether the processor path is really in use. Where it is not, both passes run
  // the portable code and the comparison still holds.
  const bool Processor = SHA256UseProcessor(true);
  std::printf("SHA-256 on the processor's SHA instructions: %s\n", Processor ? "yes" : "no (portable only)");
  std::vector<std::string> Fast;
  // Lengths go up by 1 to 260, which passes the block ends at 64, 128, 192 and 256, and then by 37
  // up to 2998.
  for (size_t Len = 0; Len <= Data.size(); Len += Len < 260 ? 1 : 37)
    Fast.push_back(SHA256String(Data.substr(0, Len), true));
  std::vector<std::string> FastSplits;
  for (size_t Split = 0; Split <= 192; ++Split) FastSplits.push_back(Streamed(192, Split));
  EXPECT_FALSE(SHA256UseProcessor(false));
  EXPECT_EQ(SHA256String("abc", true), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  size_t I = 0;
  for (size_t Len = 0; Len <= Data.size(); Len += Len < 260 ? 1 : 37)
    EXPECT_EQ(SHA256String(Data.substr(0, Len), true), Fast[I++]) << "length " << Len;
  for (size_t Split = 0; Split <= 192; ++Split) EXPECT_EQ(Streamed(192, Split), FastSplits[Split]) << Split;
  // Switches the processor path back on for whatever runs later in this process, and expects the
  // same answer as the first time.
  EXPECT_EQ(SHA256UseProcessor(true), Processor);
}

TEST(DigestUnitTest, ContextIsWipedAfterFinal) {
  MD5Context M;
  MD5Init(M);
  MD5Update(M, "abc", 3);
  uint8_t D[16];
  MD5Final(M, D);
  // Comparing the whole struct with a zeroed one catches leftover input as well as leftover hash
  // state.
  const MD5Context Zero{};
  EXPECT_EQ(std::memcmp(&M, &Zero, sizeof(M)), 0);
  SHA256Context S;
  SHA256Init(S);
  SHA256Update(S, "abc", 3);
  uint8_t D2[32];
  SHA256Final(S, D2);
  const SHA256Context Zero2{};
  EXPECT_EQ(std::memcmp(&S, &Zero2, sizeof(S)), 0);
}

}  // namespace
}  // namespace qz
