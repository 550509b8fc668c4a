/*
 * Checks CRC-32 results against fixed values, zlib and Python's zlib module. CRC32Text gives the
 * finished checksum, while CRC32Update carries a raw register from call to call, so a caller that
 * feeds pieces starts with 0xFFFFFFFF and inverts the last register.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>

#include "base/CRCUnit.h"
#include "support/TestUtil.h"

namespace qz {
namespace {

TEST(CRCUnit, KnownValues) {
  EXPECT_EQ(CRC32Table[0], 0x00000000u);
  EXPECT_EQ(CRC32Table[1], 0x77073096u);
  EXPECT_EQ(CRC32Table[2], 0xEE0E612Cu);
  EXPECT_EQ(CRC32Table[3], 0x990951BAu);
  EXPECT_EQ(CRC32Table[255], 0x2D02EF8Du);
  EXPECT_EQ(CRC32Text(""), 0u);
  EXPECT_EQ(CRC32Text("abc"), 0x352441C2u);
  EXPECT_EQ(CRC32Text("123456789"), 0xCBF43926u);
  // A count of zero or a null pointer hands the register back as it came, even where the count
  // says 5.
  EXPECT_EQ(CRC32Update(0x12345678u, "abc", 0), 0x12345678u);
  EXPECT_EQ(CRC32Update(0x12345678u, nullptr, 5), 0x12345678u);
}

// zlib as the oracle: whole buffers of every length near the block size and
// the same bytes fed in random pieces.
TEST(CRCUnit, AgreesWithZlibInPieces) {
  std::mt19937 rng(1);
  for (size_t n = 0; n < 70; ++n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    SCOPED_TRACE(n);
    EXPECT_EQ(CRC32Text(s), crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(n)));
  }
  std::string big(1 << 20, '\0');
  for (char& c : big) c = static_cast<char>(rng());
  const uint32_t ref = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(big.data()),
                                                   static_cast<uInt>(big.size())));
  for (int round = 0; round < 20; ++round) {
    uint32_t reg = 0xFFFFFFFFu;
    size_t pos = 0;
    while (pos < big.size()) {
      // Ten rounds use pieces of 0 to 39 bytes, the rest up to 69999. An empty piece just costs
      // another turn.
      const size_t piece = std::min<size_t>(big.size() - pos, rng() % (round < 10 ? 40 : 70000));
      reg = CRC32Update(reg, big.data() + pos, static_cast<int32_t>(piece));
      pos += piece;
    }
    EXPECT_EQ(~reg, ref);
  }
}

TEST(CRCUnit, AgreesWithPythonZlib) {
  // The length is given because of the NUL: 43 characters and three bytes make 46.
  const std::string data("The quick brown fox jumps over the lazy dog\x00\xFF\x80", 46);
  const std::string out = test::RunPython("import sys,zlib\nprint(zlib.crc32(sys.stdin.buffer.read()))\n", data);
  EXPECT_EQ(std::to_string(CRC32Text(data)) + "\n", out);
}

}  // namespace
}  // namespace qz
