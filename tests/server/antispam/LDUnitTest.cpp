#include "server/antispam/LDUnit.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/TestUtil.h"

namespace qz {
namespace {

using namespace std::string_literals;

TEST(LevenshteinDistance, KnownPairs) {
  struct Case {
    std::string A, B;
    int32_t Want;
  };
  const Case Cases[] = {
      {"flaw", "lawn", 2},
      {"Offer", "offer", 1},
      {"", "abc", 3},
      {"abc", "", 3},
      {"", "", 0},
      {"abc", "abc", 0},
      {"kitten", "sitting", 3},
      {"a", "b", 1},
      // A NUL is a byte: the texts do not end there.
      {"ab\0cd"s, "ab\0xd"s, 1},
      {"ab\0cd"s, "ab"s, 3},
      {"\0"s, ""s, 1},
      {"\0\0"s, "\0"s, 1},
      {"x\0"s, "x"s, 1},
      // Bytes above 0x7F compare as bytes, letter case counts for them too.
      {"\xE9t\xE9", "\xC9T\xC9", 3},
      {"\xFF\x80", "\x80\xFF", 2},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(test::Hex(C.A) + " / " + test::Hex(C.B));
    EXPECT_EQ(LevenshteinDistance(C.A, C.B), C.Want);
    EXPECT_EQ(LevenshteinDistance(C.B, C.A), C.Want);
    TLDObject LD;
    EXPECT_EQ(LD.Distance(C.A, C.B), C.Want);
  }
}

// A matrix that cannot be made gives the longer length, never 0 ("equal").
TEST(LevenshteinDistance, FailedMatrixGivesTheLongerLength) {
  struct Case {
    std::string A, B;
    int32_t Want;
  };
  const Case Cases[] = {{"flaw", "lawn", 4}, {"abc", "abcdef", 6}, {"abc", "abc", 3}, {"", "abc", 3}};
  LDMatrixAllocationFails = true;
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.A + " / " + C.B);
    EXPECT_EQ(LevenshteinDistance(C.A, C.B), C.Want);
  }
  LDMatrixAllocationFails = false;
  EXPECT_EQ(LevenshteinDistance("flaw", "lawn"), 2);
}

// Random byte strings (every byte value, NULs, case variants of one another)
// against a plain dynamic-programming model in Python and python3-levenshtein
// (the bytes as Latin-1 text).
TEST(LevenshteinDistance, MatchesPythonModelAndLibrary) {
  std::mt19937 Rng(37107);
  auto Uniform = [&](int Lo, int Hi) { return std::uniform_int_distribution<int>(Lo, Hi)(Rng); };
  auto RandomBytes = [&](int Len, bool Letters) {
    std::string S;
    for (int I = 0; I < Len; ++I) {
      int Pick = Uniform(0, 9);
      if (Pick == 0)
        S += '\0';
      else if (Letters || Pick < 5)
        S += static_cast<char>(Uniform('A', 'Z') + (Uniform(0, 1) ? 32 : 0));
      else
        S += static_cast<char>(Uniform(0, 255));
    }
    return S;
  };
  std::vector<std::pair<std::string, std::string>> Pairs;
  for (int N = 0; N < 70; ++N) {
    const int Kind = N % 4;
    std::string A = RandomBytes(Uniform(0, 256), Kind == 1), B;
    if (Kind == 0 || Kind == 1) {
      B = RandomBytes(Uniform(0, 256), Kind == 1);
    } else if (Kind == 2) {
      // A case variant: some letters flipped.
      B = A;
      for (char& C : B)
        if (std::isalpha(static_cast<unsigned char>(C)) && Uniform(0, 3) == 0) C ^= 0x20;
    } else {
      // A few edits of A: NULs put in, bytes dropped or changed.
      B = A;
      for (int E = Uniform(1, 8); E > 0; --E) {
        const size_t At = B.empty() ? 0 : static_cast<size_t>(Uniform(0, static_cast<int>(B.size())));
        switch (Uniform(0, 2)) {
          case 0: B.insert(At, 1, '\0'); break;
          case 1: if (At < B.size()) B.erase(At, 1); break;
          default: if (At < B.size()) B[At] = static_cast<char>(Uniform(0, 255));
        }
      }
    }
    Pairs.emplace_back(A, B);
  }
  Pairs.emplace_back(std::string(256, '\0'), std::string(256, 'a'));
  Pairs.emplace_back(std::string(256, 'a'), std::string(256, 'A'));

  std::ostringstream Input;
  for (const auto& [A, B] : Pairs) Input << test::Hex(A) << ' ' << test::Hex(B) << '\n';
  const std::string Out = test::RunPython(R"(
import sys, Levenshtein
def dp(a, b):
    prev = list(range(len(b) + 1))
    for i in range(1, len(a) + 1):
        cur = [i] + [0] * len(b)
        for j in range(1, len(b) + 1):
            cur[j] = min(prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] != b[j - 1]))
        prev = cur
    return prev[len(b)]
for line in sys.stdin.read().split('\n'):
    if not line:
        continue
    ha, _, hb = line.partition(' ')
    a, b = bytes.fromhex(ha), bytes.fromhex(hb)
    print(dp(a, b), Levenshtein.distance(a.decode('latin-1'), b.decode('latin-1')))
)",
                                           Input.str());
  std::istringstream Lines(Out);
  for (const auto& [A, B] : Pairs) {
    SCOPED_TRACE(test::Hex(A) + " / " + test::Hex(B));
    int32_t Model = -1, Library = -2;
    ASSERT_TRUE(Lines >> Model >> Library);
    EXPECT_EQ(Model, Library);
    EXPECT_EQ(LevenshteinDistance(A, B), Model);
  }
}

}  // namespace
}  // namespace qz
