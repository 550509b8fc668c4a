// Signed integers of any size (unit FGInt): the RSA maths of the DKIM signing
// and the IPv6 prefix arithmetic. A TFGInt is a plain value: Sign (1 for zero
// and positive values, 0 for negative ones) and Limbs, where Limbs[0] is the
// limb count n (at least 1) and Limbs[1..n] the magnitude in base 2^31, least
// significant first, every limb below 2^31 and the top limb non-zero unless
// n is 1. Every routine leaves its results in that form; an empty Limbs array
// (a freed or never-set value) reads as 0. Results go to reference parameters
// that may be the same objects as the inputs. Comparisons look at magnitudes
// only; a subtraction with result 0 may leave Sign 0.
// Failures: division or reduction by zero raises platform::EDivByZero; a
// malformed decimal group raises platform::EConvertError. Nothing else raises.
// The heavy routines (products, division, modular exponentiation) work
// internally on 64-bit words; modular exponentiation uses Montgomery
// multiplication for odd moduli.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qz {

struct TFGInt {
  uint8_t Sign = 1;
  std::vector<uint32_t> Limbs;
};

// ---- conversions ----
// S: bits as "0"/"1", most significant first (any other character is a 0
// bit); an empty text gives 0. Sign 1.
void FGIntFromBitText(const std::string& S, TFGInt& A);
// The magnitude in bits, most significant first, no leading zeros; "0" for 0.
void FGIntToBitText(const TFGInt& A, std::string& S);
// S: an unsigned big-endian byte string; empty gives 0. Sign 1.
void FGIntFromBytes(const std::string& S, TFGInt& A);
// The magnitude as big-endian bytes without leading zero bytes; 0 gives one
// byte 0. The sign is not stored.
void FGIntToBytes(const TFGInt& A, std::string& S);
// Decimal text with optional leading "-"; characters before the first "-" or
// digit are skipped while more than one is left. A group of four characters
// holding a non-digit raises EConvertError.
void FGIntFromDecimal(const std::string& S, TFGInt& A);

// ---- arithmetic ----
// 0 when abs(A) > abs(B), 1 when abs(A) < abs(B), 2 when equal.
int32_t FGIntCompareAbs(const TFGInt& A, const TFGInt& B);
// C := A + B (with equal magnitudes and different signs: 0 with A's sign).
void FGIntAdd(const TFGInt& A, const TFGInt& B, TFGInt& C);
void FGIntChangeSign(TFGInt& A);
// C := A - B.
void FGIntSub(const TFGInt& A, const TFGInt& B, TFGInt& C);
void FGIntAbs(TFGInt& A);
void FGIntCopy(const TFGInt& A, TFGInt& B);
// Releases the limbs; A reads as 0 afterwards.
void FGIntFree(TFGInt& A);
// A := A * N.
void FGIntMulSmall(TFGInt& A, uint32_t N);
// abs(A) := abs(A) div N, Rem := the remainder; raises EDivByZero for N = 0.
void FGIntDivSmall(TFGInt& A, uint32_t N, uint32_t& Rem);
// A := A * 2^31 (a zero limb inserted at the bottom).
void FGIntShiftLimbUp(TFGInt& A);
// A := A div 2^31 (the lowest limb removed; a one-limb value becomes 0).
void FGIntDropLowLimb(TFGInt& A);
// abs(A) := abs(A) - abs(B), meant for abs(A) >= abs(B); otherwise the
// magnitude becomes abs(B) - abs(A) and the sign flips (A := sign(A) *
// (abs(A) - abs(B)) in every case).
void FGIntSubMagnitude(TFGInt& A, const TFGInt& B);
// C := A * B; Sign 1 exactly when the signs are equal.
void FGIntMul(const TFGInt& A, const TFGInt& B, TFGInt& C);
// C := A * A; Sign 1.
void FGIntSquare(const TFGInt& A, TFGInt& C);
// A = Q * B + R with 0 <= R < abs(B) (Euclidean division); raises
// EDivByZero when B is 0.
void FGIntDivMod(const TFGInt& A, const TFGInt& B, TFGInt& Q, TFGInt& R);
// R of FGIntDivMod.
void FGIntMod(const TFGInt& A, const TFGInt& B, TFGInt& R);
// R := (A + B) mod M, in [0, abs(M)).
void FGIntAddMod(const TFGInt& A, const TFGInt& B, const TFGInt& M, TFGInt& R);
// R := (A * B) mod M, in [0, abs(M)).
void FGIntMulMod(const TFGInt& A, const TFGInt& B, const TFGInt& M, TFGInt& R);
// B := abs(A) cut to its lowest K limbs with limb K ANDed with Mask (A modulo
// a power of two); abs(A) itself when it has fewer than K limbs. Sign 1.
void FGIntLowBits(const TFGInt& A, TFGInt& B, int32_t K, uint32_t Mask);
// C := abs(A * B) cut as FGIntLowBits does. Sign 1.
void FGIntMulLow(const TFGInt& A, const TFGInt& B, TFGInt& C, uint32_t Mask, int32_t K);
// Montgomery reduction of T by the odd modulus M with radix Rm given by K
// and Mask (Rm - 1 is K - 1 full limbs under a K-th limb Mask) and MInv =
// -M^-1 mod Rm: R := T * Rm^-1 mod M, for 0 <= T < M * Rm.
void FGIntMontgomeryReduce(const TFGInt& T, const TFGInt& M, const TFGInt& MInv, uint32_t Mask, int32_t K,
                           TFGInt& R);
// R := Base^abs(Exp) mod abs(M), in [0, abs(M)); exponent 0 gives 1 (0 when
// abs(M) is 1). Raises EDivByZero when M is 0.
void FGIntModExp(const TFGInt& Base, const TFGInt& Exp, const TFGInt& M, TFGInt& R);
// Montgomery products run on the processor's wide multiply (x86-64 mulx with
// the adcx/adox carry chains) where it has it, else on portable code; both
// give the same results. Allow false keeps them on the portable code (tests
// compare the two). True when the wide multiply is in use afterwards.
bool FGIntUseProcessor(bool Allow);
// G := gcd(abs(A), abs(B)); Sign 1.
void FGIntGCD(const TFGInt& A, const TFGInt& B, TFGInt& G);
// True and Inv := the inverse of A modulo abs(M) in [0, abs(M)) when
// gcd(A, M) is 1; false with Inv untouched otherwise. Raises EDivByZero when
// M is 0.
bool FGIntModInverse(const TFGInt& A, const TFGInt& M, TFGInt& Inv);

}  // namespace qz
