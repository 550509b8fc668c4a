/*
 * Checks signed big-integer arithmetic on 31-bit limbs, first with hand-worked values and then
 * against the same operations done by Python. Operands enter as text through FromHex and FromInt,
 * and results leave through ToHex, so expectations can compare strings. The last test builds a
 * list of cases, sends it to one Python run, then replays the list in the same order and reads one
 * answer line per case. A new operation there needs a branch in the script that prints exactly one
 * line, and a matching branch in the C++ chain. The wide-multiply switch outlives a call, so the
 * power cases turn it back on.
 */
#include "base/FGInt.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/rtl/SysUtils.h"
#include "support/TestUtil.h"

namespace qz {
namespace {

// ---- helpers: values as signed hexadecimal text ("-1f", "0") ----------------------

std::string ToHex(const TFGInt& A) {
  // The bytes hold the magnitude, most significant first; the sign comes from A.Sign, where 0
  // means negative. A zero returns before the sign is looked at, so a zero with Sign 0 also reads
  // "0", and a test that cares about it must look at Sign itself.
  std::string Bytes;
  FGIntToBytes(A, Bytes);
  static const char D[] = "0123456789abcdef";
  std::string H;
  for (unsigned char C : Bytes) {
    H += D[C >> 4];
    H += D[C & 15];
  }
  const size_t First = H.find_first_not_of('0');
  if (First == std::string::npos) return "0";
  return (A.Sign == 0 ? "-" : "") + H.substr(First);
}

// The minus is taken off first so that the rest splits into byte pairs, and an odd length gets a
// leading zero: "-1f3" becomes "01f3", then the bytes 01 and f3. The bytes carry no sign, so Sign
// is set after the conversion.
TFGInt FromHex(std::string H) {
  bool Negative = false;
  if (!H.empty() && H[0] == '-') {
    Negative = true;
    H.erase(0, 1);
  }
  if (H.size() % 2) H = "0" + H;
  std::string Bytes;
  for (size_t i = 0; i < H.size(); i += 2) Bytes += static_cast<char>(std::stoi(H.substr(i, 2), nullptr, 16));
  TFGInt A;
  FGIntFromBytes(Bytes, A);
  if (Negative) A.Sign = 0;
  return A;
}

TFGInt FromInt(int64_t V) {
  TFGInt A;
  FGIntFromDecimal(std::to_string(V), A);
  return A;
}

std::vector<uint32_t> Limbs(const TFGInt& A) { return A.Limbs; }

// The stored form: count first, 31-bit limbs, no zero top limb.
void ExpectNormal(const TFGInt& A) {
  // A failed ASSERT leaves this helper before the index reads below, but the calling test carries
  // on.
  ASSERT_GE(A.Limbs.size(), 2u);
  EXPECT_EQ(A.Limbs[0], A.Limbs.size() - 1);
  for (size_t i = 1; i < A.Limbs.size(); ++i) EXPECT_LT(A.Limbs[i], 0x80000000u);
  // A single limb may be 0, because zero itself is stored as {1, 0}.
  if (A.Limbs.size() > 2) {
    EXPECT_NE(A.Limbs.back(), 0u);
  }
}

// ---- conversions ------------------------------------------------------------------------

TEST(FGIntTest, BitTextAndLimbLayout) {
  TFGInt A;
  // 31 one bits fill a limb exactly. One more bit, the value 2^31, is the first to need a second
  // limb: low limb 0, upper limb 1.
  FGIntFromBitText(std::string(31, '1'), A);
  EXPECT_EQ(Limbs(A), (std::vector<uint32_t>{1, 0x7FFFFFFF}));
  FGIntFromBitText("1" + std::string(31, '0'), A);
  EXPECT_EQ(Limbs(A), (std::vector<uint32_t>{2, 0, 1}));
  FGIntFromBitText("000101", A);
  EXPECT_EQ(Limbs(A), (std::vector<uint32_t>{1, 5}));
  std::string S;
  FGIntToBitText(A, S);
  EXPECT_EQ(S, "101");
  FGIntFromBitText("", A);
  EXPECT_EQ(Limbs(A), (std::vector<uint32_t>{1, 0}));
  FGIntToBitText(A, S);
  EXPECT_EQ(S, "0");
  FGIntFromBitText("1x1", A);  // any other character is a 0 bit
  EXPECT_EQ(Limbs(A), (std::vector<uint32_t>{1, 5}));
}

TEST(FGIntTest, BytesDropLeadingZeros) {
  TFGInt A;
  // The explicit length keeps the zero bytes; a plain literal would end at the first one. Zero
  // still comes back as one zero byte, not as an empty string.
  FGIntFromBytes(std::string("\x00\x01\x00", 3), A);
  std::string S;
  FGIntToBytes(A, S);
  EXPECT_EQ(S, std::string("\x01\x00", 2));
  FGIntFromBytes("", A);
  FGIntToBytes(A, S);
  EXPECT_EQ(S, std::string(1, '\0'));
  TFGInt Freed;  // never set: reads as 0
  FGIntToBytes(Freed, S);
  EXPECT_EQ(S, std::string(1, '\0'));
}

TEST(FGIntTest, DecimalText) {
  // "  x-0042" shows that text ahead of the minus is skipped, giving -42 or -2a, and the longest
  // entry is 2^128, a one followed by 32 hexadecimal zeros.
  const struct {
    const char* Text;
    const char* Hex;
  } Cases[] = {
      {"0", "0"},
      {"12345", "3039"},
      {"-12345", "-3039"},
      {"  x-0042", "-2a"},
      {"00000000010000", "2710"},
      {"340282366920938463463374607431768211456", "100000000000000000000000000000000"},
      {"", "0"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Text);
    TFGInt A;
    FGIntFromDecimal(C.Text, A);
    ExpectNormal(A);
    EXPECT_EQ(ToHex(A), C.Hex);
  }
  TFGInt A;
  // A letter between digits, or text with no digits at all, raises, while the empty string above
  // reads as 0.
  EXPECT_THROW(FGIntFromDecimal("12a4", A), platform::EConvertError);
  EXPECT_THROW(FGIntFromDecimal("abc", A), platform::EConvertError);
}

// ---- the documented cases -----------------------------------------------------------------

TEST(FGIntTest, DocumentedCases) {
  TFGInt Q, R;
  // The remainder is not negative whatever the operands' signs, and the quotient follows from
  // that: -7 = 2 * -4 + 1 and 7 = -2 * -3 + 1. The C++ operators would give -3 and -1 for the
  // first pair.
  FGIntDivMod(FromInt(-7), FromInt(2), Q, R);
  EXPECT_EQ(ToHex(Q), "-4");
  EXPECT_EQ(ToHex(R), "1");
  FGIntDivMod(FromInt(7), FromInt(-2), Q, R);
  EXPECT_EQ(ToHex(Q), "-3");
  EXPECT_EQ(ToHex(R), "1");

  FGIntModExp(FromInt(4), FromInt(13), FromInt(497), R);
  EXPECT_EQ(ToHex(R), ToHex(FromInt(445)));

  // The preset 99 tells a written result from an untouched one. 3 * 4 = 12 is 1 modulo 11, while 2
  // and 4 share the factor 2, so no inverse exists.
  TFGInt Inv = FromInt(99);
  EXPECT_TRUE(FGIntModInverse(FromInt(3), FromInt(11), Inv));
  EXPECT_EQ(ToHex(Inv), "4");
  Inv = FromInt(99);
  EXPECT_FALSE(FGIntModInverse(FromInt(2), FromInt(4), Inv));
  EXPECT_EQ(ToHex(Inv), ToHex(FromInt(99)));  // untouched

  // The result is a code, not an ordering: 0 when the first magnitude is larger, 1 when it is
  // smaller, 2 when they are equal. Signs play no part.
  EXPECT_EQ(FGIntCompareAbs(FromInt(-5), FromInt(3)), 0);
  EXPECT_EQ(FGIntCompareAbs(FromInt(3), FromInt(-5)), 1);
  EXPECT_EQ(FGIntCompareAbs(FromInt(-5), FromInt(5)), 2);
}

TEST(FGIntTest, ModExpEdgeCases) {
  TFGInt R;
  FGIntModExp(FromInt(0), FromInt(0), FromInt(7), R);
  EXPECT_EQ(ToHex(R), "1");  // exponent 0 gives 1, also for base 0
  FGIntModExp(FromInt(14), FromInt(0), FromInt(7), R);
  EXPECT_EQ(ToHex(R), "1");
  FGIntModExp(FromInt(14), FromInt(5), FromInt(7), R);
  EXPECT_EQ(ToHex(R), "0");
  // Modulo 1 the sole residue is 0, so 125 reduces to 0.
  FGIntModExp(FromInt(5), FromInt(3), FromInt(1), R);
  EXPECT_EQ(ToHex(R), "0");
  FGIntModExp(FromInt(-2), FromInt(3), FromInt(7), R);  // (-8) mod 7
  EXPECT_EQ(ToHex(R), "6");
  FGIntModExp(FromInt(3), FromInt(-4), FromInt(7), R);  // abs(Exp): 81 mod 7
  EXPECT_EQ(ToHex(R), "4");
  FGIntModExp(FromInt(3), FromInt(5), FromInt(100), R);  // even modulus
  EXPECT_EQ(ToHex(R), ToHex(FromInt(43)));
  // Results may be written over an input.
  TFGInt B = FromInt(4);
  // B is both base and destination, so the base must be used up before the result is stored.
  FGIntModExp(B, FromInt(13), FromInt(497), B);
  EXPECT_EQ(ToHex(B), ToHex(FromInt(445)));
}

TEST(FGIntTest, DivisionByZeroRaises) {
  TFGInt Q, R, Zero = FromInt(0);
  uint32_t Rem;
  EXPECT_THROW(FGIntDivMod(FromInt(5), Zero, Q, R), platform::EDivByZero);
  EXPECT_THROW(FGIntMod(FromInt(5), Zero, R), platform::EDivByZero);
  EXPECT_THROW(FGIntMulMod(FromInt(5), FromInt(3), Zero, R), platform::EDivByZero);
  EXPECT_THROW(FGIntModExp(FromInt(5), FromInt(3), Zero, R), platform::EDivByZero);
  EXPECT_THROW(FGIntModInverse(FromInt(5), Zero, R), platform::EDivByZero);
  TFGInt A = FromInt(5);
  EXPECT_THROW(FGIntDivSmall(A, 0, Rem), platform::EDivByZero);
}

TEST(FGIntTest, AddSignRulesAndZeroResults) {
  TFGInt C;
  FGIntAdd(FromInt(5), FromInt(-5), C);
  EXPECT_EQ(ToHex(C), "0");
  ExpectNormal(C);
  FGIntAdd(FromInt(-5), FromInt(5), C);
  // ToHex prints "0" for either sign of zero, so the kept sign has to be read from the field.
  EXPECT_EQ(C.Sign, 0);  // a zero result keeps A's sign
  FGIntSub(FromInt(3), FromInt(10), C);
  EXPECT_EQ(ToHex(C), "-7");
  TFGInt A = FromInt(10);
  FGIntSub(A, A, A);  // in place
  EXPECT_EQ(ToHex(A), "0");
  A = FromInt(-4);
  FGIntChangeSign(A);
  EXPECT_EQ(ToHex(A), "4");
  // Flipping back to -4 gives FGIntAbs a negative value to work on.
  FGIntChangeSign(A);
  FGIntAbs(A);
  EXPECT_EQ(ToHex(A), "4");
  TFGInt B;
  FGIntCopy(A, B);
  EXPECT_EQ(ToHex(B), "4");
  // Freeing leaves no limbs, not even the count. B still reads 4 afterwards, so the copy does not
  // depend on A's storage.
  FGIntFree(A);
  EXPECT_TRUE(A.Limbs.empty());
  EXPECT_EQ(ToHex(B), "4");
}

TEST(FGIntTest, LimbShiftsAndSmallOperations) {
  TFGInt A;
  FGIntFromBitText("1", A);
  // Shifting up multiplies by 2^31 and dropping the low limb divides by it. Dropping the last limb
  // leaves {1, 0} rather than an empty vector.
  FGIntShiftLimbUp(A);
  EXPECT_EQ(Limbs(A), (std::vector<uint32_t>{2, 0, 1}));
  FGIntDropLowLimb(A);
  EXPECT_EQ(Limbs(A), (std::vector<uint32_t>{1, 1}));
  FGIntDropLowLimb(A);
  EXPECT_EQ(Limbs(A), (std::vector<uint32_t>{1, 0}));
  FGIntShiftLimbUp(A);  // zero stays one limb 0
  EXPECT_EQ(Limbs(A), (std::vector<uint32_t>{1, 0}));

  A = FromHex("7fffffff");
  // The multiplier may use all 32 bits, one more than a limb holds: (2^31 - 1) * (2^32 - 1) = 2^63
  // - 2^32 - 2^31 + 1. Dividing by the same number restores the value with remainder 0.
  FGIntMulSmall(A, 0xFFFFFFFFu);
  ExpectNormal(A);
  EXPECT_EQ(ToHex(A), "7ffffffe80000001");
  uint32_t Rem = 0;
  FGIntDivSmall(A, 0xFFFFFFFFu, Rem);
  EXPECT_EQ(ToHex(A), "7fffffff");
  EXPECT_EQ(Rem, 0u);
  A = FromInt(-100);
  // The small division works on the magnitude and keeps the sign: -100 gives -14 with remainder 2.
  // The rule of FGIntDivMod would give -15 with remainder 5, so the two are not interchangeable
  // for negative values.
  FGIntDivSmall(A, 7, Rem);
  EXPECT_EQ(ToHex(A), "-e");
  EXPECT_EQ(Rem, 2u);

  A = FromInt(100);
  // The second operand's sign is ignored: 100 - |-30| = 70, then 70 - 100 = -30.
  FGIntSubMagnitude(A, FromInt(-30));
  EXPECT_EQ(ToHex(A), ToHex(FromInt(70)));
  FGIntSubMagnitude(A, FromInt(100));  // below zero: the sign flips
  EXPECT_EQ(ToHex(A), ToHex(FromInt(-30)));
}

TEST(FGIntTest, LowBitsAndMulLow) {
  // A of three limbs; K = 2 with a 4-bit mask keeps 31 + 4 bits.
  TFGInt A = FromHex("-123456789abcdef0123"), B, Pow35, Want;
  // A is negative, yet the low bits come back with Sign 1, so the expected value is taken from the
  // positive magnitude.
  FGIntLowBits(A, B, 2, 0xF);
  EXPECT_EQ(B.Sign, 1);
  FGIntFromBitText("1" + std::string(35, '0'), Pow35);
  FGIntMod(FromHex("123456789abcdef0123"), Pow35, Want);
  EXPECT_EQ(ToHex(B), ToHex(Want));
  FGIntLowBits(FromHex("ff"), B, 2, 0xF);  // fewer than K limbs: the value itself
  EXPECT_EQ(ToHex(B), "ff");
  // MulLow is the product modulo the same power of two.
  TFGInt P, Mod, C;
  FGIntMul(FromHex("fedcba9876543210fedcba"), FromHex("123456789abcdef123"), P);
  // Three limbs with a 10-bit mask on the top one keep 31 * 2 + 10 = 72 bits, hence the modulus
  // 2^72 below.
  FGIntMulLow(FromHex("fedcba9876543210fedcba"), FromHex("123456789abcdef123"), C, 0x3FF, 3);
  FGIntFromBitText("1" + std::string(31 * 2 + 10, '0'), Mod);
  FGIntMod(P, Mod, P);
  EXPECT_EQ(ToHex(C), ToHex(P));
}

// Montgomery reduction with the radix rule of the exponentiation: the top
// limb's highest bit decides between a masked top limb and one limb more.
TEST(FGIntTest, MontgomeryReduceGivesTTimesInverseRadix) {
  // The moduli are odd, which the test needs: the radix is a power of two, and both inverses below
  // exist only when it shares no factor with the modulus.
  const char* const Moduli[] = {"b", "61", "7fffffff", "40000001", "1000000000000000000000000000000000000f",
                                "fffffffffffffffffffffffffffffffffffffffffffff1"};
  for (const char* MHex : Moduli) {
    SCOPED_TRACE(MHex);
    const TFGInt M = FromHex(MHex);
    const int32_t K = static_cast<int32_t>(M.Limbs[0]);
    const uint32_t Top = M.Limbs.back();
    // P is the position of the top limb's highest set bit. __builtin_clz is undefined for 0, but a
    // normal nonzero value has a nonzero top limb.
    const int P = 31 - __builtin_clz(Top);
    TFGInt Rm;
    uint32_t Mask;
    if (P < 30) {
      // The radix is the next power of two above M. For M = b, K is 1 and P is 3, so Rm = 2^4 = 16
      // and Mask = 15.
      FGIntFromBitText("1" + std::string(static_cast<size_t>(31 * (K - 1) + P + 1), '0'), Rm);
      Mask = (1u << (P + 1)) - 1;
    } else {
      FGIntFromBitText("1" + std::string(static_cast<size_t>(31 * K), '0'), Rm);
      Mask = 0x7FFFFFFF;
    }
    TFGInt Inv, MInv, RmInv;
    ASSERT_TRUE(FGIntModInverse(M, Rm, Inv));
    // MInv is the negated inverse of M modulo Rm. For M = 11 and Rm = 16 the inverse is 3, so MInv
    // = 13, and 11 * 13 = 143 is one less than 9 * 16.
    FGIntSub(Rm, Inv, MInv);
    ASSERT_TRUE(FGIntModInverse(Rm, M, RmInv));
    for (const char* THex : {"0", "1", "2a", "123456789abcdef", "fffffffffffffffffff"}) {
      SCOPED_TRACE(THex);
      TFGInt T;
      FGIntMod(FromHex(THex), M, T);  // T < M < M * Rm
      TFGInt R, Want;
      // Continuing with M = 11, T = 2a reduces to 9. Then 9 * 13 mod 16 = 5, and (9 + 5 * 11) / 16
      // = 4. The direct way agrees: the inverse of 16 modulo 11 is 9, and 9 * 9 mod 11 = 4.
      FGIntMontgomeryReduce(T, M, MInv, Mask, K, R);
      FGIntMulMod(T, RmInv, M, Want);
      EXPECT_EQ(ToHex(R), ToHex(Want));
    }
  }
}

// ---- against Python's integers ------------------------------------------------------------

std::string RandomHex(std::mt19937_64& Rng, int Bits, bool AllowNegative) {
  std::string H;
  const int Digits = (Bits + 3) / 4;
  static const char D[] = "0123456789abcdef";
  for (int i = 0; i < Digits; ++i) H += D[Rng() & 15];
  // The first digit is redrawn with its highest wanted bit forced on, so the number has exactly
  // Bits bits and is not zero. For Bits = 6 that digit is 2 or 3. Bits must be at least 1, since H
  // would otherwise have no first digit.
  if (Bits % 4) H[0] = D[(Rng() & ((1u << (Bits % 4)) - 1)) | (1u << (Bits % 4 - 1))];
  else H[0] = D[8 | (Rng() & 7)];
  return (AllowNegative && (Rng() & 1) ? "-" : "") + H;
}

int RandomBits(std::mt19937_64& Rng, int Max) {
  // Mostly small and mid sizes, some up to Max.
  switch (Rng() % 4) {
    case 0: return 1 + int(Rng() % 64);
    case 1: return 1 + int(Rng() % 300);
    // Two of the four switch values land here, so half of the draws span the whole range from 1 to
    // Max.
    default: return 1 + int(Rng() % Max);
  }
}

TEST(FGIntTest, MatchesPythonIntegers) {
  // The fixed seed, with plain remainders instead of library distributions, repeats the same cases
  // on every run.
  std::mt19937_64 Rng(1212);
  struct Case {
    std::string Op, A, B, M;
  };
  std::vector<Case> Cases;
  for (int i = 0; i < 60; ++i) {
    const std::string A = RandomHex(Rng, RandomBits(Rng, 4096), true);
    const std::string B = RandomHex(Rng, RandomBits(Rng, 4096), true);
    Cases.push_back({"add", A, B, ""});
    Cases.push_back({"sub", A, B, ""});
    Cases.push_back({"mul", A, B, ""});
    Cases.push_back({"sqr", A, "", ""});
    Cases.push_back({"divmod", A, B, ""});
    // Divisors of up to 62 bits fit in one or two limbs, a range the wide random sizes above
    // seldom hit. RandomHex sets the top bit, so no divisor is zero.
    Cases.push_back({"divmod", A, RandomHex(Rng, 1 + int(Rng() % 62), true), ""});
    Cases.push_back({"gcd", A, B, ""});
    Cases.push_back({"dec", A, "", ""});
    Cases.push_back({"bits", A, "", ""});
    // This operand is decimal text from 1 to 0xFFFFFFFF, unlike the others. The script and the
    // replay loop both treat it separately.
    Cases.push_back({"small", A, std::to_string(1 + Rng() % 0xFFFFFFFFu), ""});
  }
  for (int i = 0; i < 30; ++i) {
    const int MBits = RandomBits(Rng, 4096);
    // The extra bit makes the modulus at least 2, even after its last digit is forced odd or even.
    // Each fifth modulus is even.
    std::string M = RandomHex(Rng, MBits + 1, false);
    static const char D[] = "0123456789abcdef";
    const bool Even = i % 5 == 4;
    M.back() = D[(std::stoi(M.substr(M.size() - 1), nullptr, 16) & 14) | (Even ? 0 : 1)];
    const int EBits = Even ? 1 + int(Rng() % 256) : RandomBits(Rng, 4096);
    Cases.push_back({"pow", RandomHex(Rng, RandomBits(Rng, 4096), true), RandomHex(Rng, EBits, false), M});
    Cases.push_back({"inv", RandomHex(Rng, RandomBits(Rng, 4096), true), "", M});
    Cases.push_back({"mulmod", RandomHex(Rng, RandomBits(Rng, 4096), true),
                     RandomHex(Rng, RandomBits(Rng, 4096), true), M});
    Cases.push_back({"addmod", RandomHex(Rng, RandomBits(Rng, 4096), true),
                     RandomHex(Rng, RandomBits(Rng, 4096), true), M});
  }
  // Moduli whose length is a whole number of 64-bit words (RSA sizes): the
  // Montgomery product then overflows into an extra word before its final
  // subtraction.
  for (int Bits : {64, 128, 1024, 2048, 4096}) {
    std::string M = RandomHex(Rng, Bits, false);
    M.back() = '1';
    Cases.push_back({"pow", RandomHex(Rng, Bits, false), RandomHex(Rng, Bits, false), M});
    // The base is -(2^Bits - 1), longer than or equal to the modulus and negative, so it must be
    // reduced first. The exponent is hexadecimal, 65537.
    Cases.push_back({"pow", "-" + std::string(static_cast<size_t>(Bits / 4), 'f'), "10001", M});
  }
  // Exponents small and large (1, 2, 3, 65537, a power of two, one bit
  // short of a window) against moduli at and around word and limb
  // boundaries, all-ones moduli (every reduction carries through to the top
  // word) and bases at the modulus' edges.
  for (int Bits : {31, 33, 62, 63, 64, 65, 127, 129, 1023, 2047, 2048, 2049, 4096}) {
    std::string Ones(static_cast<size_t>((Bits + 3) / 4), 'f');
    // The first digit is cut to the leftover bits: 31 bits give "7fffffff", which is 2^31 - 1.
    if (Bits % 4) Ones[0] = "137"[Bits % 4 - 1];
    std::string Odd = RandomHex(Rng, Bits, false);
    Odd.back() = '1';
    for (const std::string& M : {Ones, Odd}) {
      TFGInt Mv = FromHex(M), One = FromInt(1), Two = FromInt(2), Below, Below2;
      // These two bases are -1 and -2 modulo M, the largest residues there are.
      FGIntSub(Mv, One, Below);
      FGIntSub(Mv, Two, Below2);
      for (const char* E : {"1", "2", "3", "10001", "100000000", "ffff", "1fffffffffff"})
        for (const std::string& Base : {ToHex(Below), ToHex(Below2), std::string("2"), RandomHex(Rng, Bits, false)})
          Cases.push_back({"pow", Base, E, M});
    }
  }
  // A division whose first estimated quotient word is one too large even
  // after the two-word correction (the rare add-back step).
  const std::string AddBackA = "8000000000000000000000000000000000000000000000008000000000000001";
  const std::string AddBackB = "800000000000000100000000000000028000000000000000";
  Cases.push_back({"divmod", AddBackA, AddBackB, ""});
  Cases.push_back({"divmod", "-" + AddBackA, AddBackB, ""});
  // 6 and 9 share the factor 3. In the next case -3 is 8 modulo 11, and 8 * 7 = 56 leaves 1, so
  // the inverse is 7.
  Cases.push_back({"inv", "6", "", "9"});  // no inverse
  Cases.push_back({"inv", "-3", "", "b"});
  std::ostringstream In;
  // Empty operands go out as "0", because the script splits each line into exactly four fields.
  for (const auto& C : Cases)
    In << C.Op << ' ' << C.A << ' ' << (C.B.empty() ? "0" : C.B) << ' ' << (C.M.empty() ? "0" : C.M) << '\n';
  // Python's remainder by abs(b) is not negative, so a - rem divides exactly and the quotient
  // matches the rule of FGIntDivMod. The "small" branch divides magnitudes instead, to match
  // FGIntDivSmall.
  const std::string Out = test::RunPython(R"PY(
import sys, math
def h(x): return ('-' if x < 0 else '') + format(abs(x), 'x')
for line in sys.stdin.read().split('\n'):
    if not line: continue
    op, a, b, m = line.split(' ')
    a, m = int(a, 16), int(m, 16)
    b = int(b) if op == 'small' else int(b, 16)
    if op == 'add': r = [a + b]
    elif op == 'sub': r = [a - b]
    elif op == 'mul': r = [a * b]
    elif op == 'sqr': r = [a * a]
    elif op == 'divmod':
        rem = a % abs(b); r = [(a - rem) // b, rem]
    elif op == 'gcd': r = [math.gcd(a, b)]
    elif op == 'dec': print(str(a)); continue
    elif op == 'bits': print(bin(abs(a))[2:]); continue
    elif op == 'small':
        q, rem = divmod(abs(a), b); r = [a * b, -q if a < 0 else q, rem]
    elif op == 'pow': r = [pow(a, b, m)]
    elif op == 'inv':
        try: r = [pow(a, -1, m)]
        except ValueError: print('none'); continue
    elif op == 'mulmod': r = [a * b % m]
    elif op == 'addmod': r = [(a + b) % m]
    print(' '.join(h(x) for x in r))
)PY",
                                          In.str());
  std::istringstream Lines(Out);
  // The call inside switches the wide multiply on as well as reporting whether it is available.
  std::printf("Montgomery products on the processor's wide multiply: %s\n",
              FGIntUseProcessor(true) ? "yes" : "no (portable only)");
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Op + " " + C.A + " " + C.B + " " + C.M);
    // Answers are matched to cases by position alone, so the test stops at once when the output
    // runs short.
    std::string Want;
    ASSERT_TRUE(std::getline(Lines, Want));
    const TFGInt A = FromHex(C.A);
    // Read as hexadecimal, a "small" operand such as 12 would turn into 18, so it is left out here
    // and parsed as decimal in its own branch.
    const TFGInt B = C.Op == "small" ? TFGInt{} : FromHex(C.B.empty() ? "0" : C.B);
    const TFGInt M = FromHex(C.M.empty() ? "0" : C.M);
    TFGInt R, Q;
    std::string Got;
    if (C.Op == "add") {
      FGIntAdd(A, B, R);
      Got = ToHex(R);
    } else if (C.Op == "sub") {
      FGIntSub(A, B, R);
      Got = ToHex(R);
    } else if (C.Op == "mul") {
      FGIntMul(A, B, R);
      Got = ToHex(R);
    } else if (C.Op == "sqr") {
      FGIntSquare(A, R);
      Got = ToHex(R);
    } else if (C.Op == "divmod") {
      FGIntDivMod(A, B, Q, R);
      ExpectNormal(Q);
      Got = ToHex(Q) + " " + ToHex(R);
      TFGInt R2;
      FGIntMod(A, B, R2);
      EXPECT_EQ(ToHex(R2), ToHex(R));
    } else if (C.Op == "gcd") {
      FGIntGCD(A, B, R);
      Got = ToHex(R);
    } else if (C.Op == "dec") {
      std::string Dec;
      // Here Want is the input: Python's decimal text is parsed and must give back C.A. Got copies
      // Want just to satisfy the shared comparison at the end.
      FGIntFromDecimal(Want, R);
      Got = Want;
      EXPECT_EQ(ToHex(R), C.A);
    } else if (C.Op == "bits") {
      FGIntToBitText(A, Got);
    } else if (C.Op == "small") {
      const uint32_t N = static_cast<uint32_t>(std::stoul(C.B));
      // Both small operations overwrite their operand, so each gets its own copy of A.
      TFGInt P = A, D = A;
      FGIntMulSmall(P, N);
      uint32_t Rem = 0;
      FGIntDivSmall(D, N, Rem);
      std::ostringstream S;
      S << std::hex << Rem;
      Got = ToHex(P) + " " + ToHex(D) + " " + S.str();
    } else if (C.Op == "pow") {
      // The processor's wide multiply (where present) and the portable
      // Montgomery products must agree.
      EXPECT_FALSE(FGIntUseProcessor(false));
      FGIntModExp(A, B, M, R);
      const std::string Portable = ToHex(R);
      FGIntUseProcessor(true);
      FGIntModExp(A, B, M, R);
      Got = ToHex(R);
      EXPECT_EQ(Portable, Got) << "portable products";
    } else if (C.Op == "inv") {
      // The preset -1 cannot be an inverse, which lies in 0 to M - 1, so it shows whether a failed
      // call wrote to R.
      R = FromInt(-1);
      Got = FGIntModInverse(A, M, R) ? ToHex(R) : "none";
      if (Got == "none") {
        EXPECT_EQ(ToHex(R), "-1");
      }
    } else if (C.Op == "mulmod") {
      FGIntMulMod(A, B, M, R);
      Got = ToHex(R);
    } else if (C.Op == "addmod") {
      FGIntAddMod(A, B, M, R);
      Got = ToHex(R);
    }
    // The "bits" and "small" branches leave R unset, and ExpectNormal would reject its empty limb
    // vector.
    if (!R.Limbs.empty()) ExpectNormal(R);
    EXPECT_EQ(Got, Want);
  }
}

}  // namespace
}  // namespace qz
