#include "server/antispam/Razor2Unit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <random>
#include <sstream>

#include "base/DigestUnit.h"
#include "base/NetPeers.h"
#include "support/FakeTime.h"
#include "support/TestUtil.h"

namespace qz {
namespace {

// ---- the razor Perl modules as oracle ------------------------------------------------

// Runs a Perl script over Razor2's modules with Input on stdin; its output lines.
std::vector<std::string> PerlLines(const std::string& Script, const std::string& Input) {
  test::TempDir Dir;
  test::WriteFileBytes(Dir.File("oracle.pl"), Script);
  test::CommandResult R = test::RunCommand("perl " + test::ShellQuote(Dir.File("oracle.pl")), Input);
  EXPECT_EQ(R.ExitCode, 0) << R.Output;
  std::vector<std::string> Lines;
  std::istringstream In(R.Output);
  for (std::string L; std::getline(In, L);) Lines.push_back(L);
  return Lines;
}

// Razor2::String::hextobase64 of each hex text.
std::vector<std::string> PerlHexToBase64(const std::vector<std::string>& Hexes) {
  std::string Input;
  for (const std::string& H : Hexes) Input += H + "\n";
  return PerlLines(
      "use Razor2::String;\n"
      "while (my $h = <STDIN>) { chomp $h; print Razor2::String::hextobase64($h), \"\\n\"; }\n",
      Input);
}

struct TEphemeralCase {
  int32_t Seed;
  int32_t Separator;
  std::string Text;
};

// The Base64 text of Razor2::Signature::Ephemeral's digest for each case.
std::vector<std::string> PerlEphemeral(const std::vector<TEphemeralCase>& Cases) {
  std::string Input;
  for (const TEphemeralCase& C : Cases)
    Input += std::to_string(C.Seed) + " " + std::to_string(C.Separator) + " " + test::Hex(C.Text) + "\n";
  return PerlLines(
      "use Razor2::Signature::Ephemeral; use Razor2::String;\n"
      "while (my $l = <STDIN>) { chomp $l; my ($seed, $sep, $hex) = split / /, $l, 3;\n"
      "  my $e = Razor2::Signature::Ephemeral->new(seed => $seed, separator => $sep);\n"
      "  print Razor2::String::hextobase64($e->hexdigest(pack('H*', $hex // ''))), \"\\n\"; }\n",
      Input);
}

std::string RandomHex(std::mt19937& Gen, size_t Digits) {
  static const char Hex[] = "0123456789abcdef";
  std::string S;
  for (size_t I = 0; I < Digits; ++I) S += Hex[Gen() % 16];
  return S;
}

TEST(Razor2Base64, MatchesTheReferenceForOneToFortyDigits) {
  std::mt19937 Gen(7);
  std::vector<std::string> Hexes = {"abc", "000", "fff", "0", "f", "a9993e364706816aba3e25717850c26c9cd0d89d"};
  for (size_t Digits = 1; Digits <= 40; ++Digits)
    for (int K = 0; K < 5; ++K) Hexes.push_back(RandomHex(Gen, Digits));
  const std::vector<std::string> Expected = PerlHexToBase64(Hexes);
  ASSERT_EQ(Expected.size(), Hexes.size());
  for (size_t I = 0; I < Hexes.size(); ++I) {
    SCOPED_TRACE(Hexes[I]);
    EXPECT_EQ(HexToRazorBase64(Hexes[I]), Expected[I]);
    EXPECT_EQ(HexToRazorBase64(Hexes[I]).size(), (Hexes[I].size() + 2) / 3 * 2);
  }
  EXPECT_EQ(HexToRazorBase64("abc").size(), 2u);
  EXPECT_EQ(HexToRazorBase64(SHA1String("x", true)).size(), 28u);
}

// Lines of words; Zero puts no line that is just "0".
std::string RandomText(std::mt19937& Gen, int Lines, char Separator) {
  static const char* Words[] = {"razor", "spam", "the", "quick", "brown", "fox", "ham", "0", "jumps", "over",
                                "lazy", "dog", "http://example.com/x", "\xe4\xf6\xfc", "a", "zz"};
  std::string T;
  for (int L = 0; L < Lines; ++L) {
    const int W = static_cast<int>(Gen() % 12);
    std::string Line;
    for (int I = 0; I < W; ++I) Line += std::string(I ? " " : "") + Words[Gen() % 16];
    if (Line == "0") Line = "00";
    T += Line;
    if (L + 1 < Lines) T += Separator;
  }
  return T;
}

std::string Numbered(int From, int To, const std::string& Sep) {
  std::string T;
  for (int I = From; I <= To; ++I) T += "line " + std::to_string(I) + " of a message that is long enough" + Sep;
  return T;
}

TEST(Razor2Ephemeral, MatchesTheReferenceOnTableAndRandomTexts) {
  std::vector<TEphemeralCase> Cases = {
      {7542, 10, ""},
      {7542, 10, "short"},
      {7542, 10, "short\n"},
      {1, 10, "x\ny\nz"},
      {7542, 10, Numbered(1, 40, "\n")},
      {7542, 10, Numbered(1, 40, "\n") + "\n\n\n"},  // ends in empty lines
      {7542, 10, Numbered(1, 3, "\n")},
      {12345, 32, Numbered(1, 50, " ")},
      {0, 10, Numbered(1, 200, "\n")},
      {2147483647, 10, Numbered(1, 60, "\n")},
      {99, 59, Numbered(1, 30, ";")},  // separator-ended
      {7542, 10, Numbered(1, 10, "\n") + "0\n0\n" + Numbered(11, 30, "\n")},
      {7542, 10, "0\n" + Numbered(1, 30, "\n0\n") + "0"},
      {31337, 10, Numbered(1, 20, "\n\n")},
      {7542, 10, std::string(500, 'a')},
      {7542, 10, std::string(500, '\n') + "x"},
  };
  std::mt19937 Gen(42);
  for (int K = 0; K < 150; ++K) {
    const int Lines = 1 + static_cast<int>(Gen() % 80);
    Cases.push_back({static_cast<int32_t>(Gen() % 100000), 10, RandomText(Gen, Lines, '\n')});
  }
  const std::vector<std::string> Expected = PerlEphemeral(Cases);
  ASSERT_EQ(Expected.size(), Cases.size());
  for (size_t I = 0; I < Cases.size(); ++I) {
    SCOPED_TRACE(testing::Message() << "case " << I << " seed " << Cases[I].Seed << " text " << Cases[I].Text);
    EXPECT_EQ(EphemeralSignature(Cases[I].Seed, Cases[I].Separator, Cases[I].Text), Expected[I]);
  }
}

}  // namespace
}  // namespace qz
