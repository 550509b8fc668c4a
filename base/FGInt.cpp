#include "base/FGInt.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <utility>

#include "platform/rtl/SysUtils.h"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace qz {

namespace {

using u128 = unsigned __int128;

constexpr uint32_t LimbMask = 0x7FFFFFFF;

// ---- magnitudes in base 2^31 (the stored form) ---------------------------------

using Mag = std::vector<uint32_t>;  // least significant first, at least one limb

void Trim(Mag& M) {
  while (M.size() > 1 && M.back() == 0) M.pop_back();
  if (M.empty()) M.push_back(0);
}

Mag GetMag(const TFGInt& A) {
  if (A.Limbs.size() < 2) return Mag{0};
  const size_t N = std::min<size_t>(A.Limbs[0], A.Limbs.size() - 1);
  Mag M(A.Limbs.begin() + 1, A.Limbs.begin() + 1 + static_cast<std::ptrdiff_t>(std::max<size_t>(N, 1)));
  Trim(M);
  return M;
}

bool IsZero(const Mag& M) { return M.size() == 1 && M[0] == 0; }

void SetMag(TFGInt& A, Mag M, uint8_t Sign) {
  Trim(M);
  std::vector<uint32_t> L(M.size() + 1);
  L[0] = static_cast<uint32_t>(M.size());
  std::copy(M.begin(), M.end(), L.begin() + 1);
  A.Limbs = std::move(L);
  A.Sign = Sign;
}

int CmpMag(const Mag& A, const Mag& B) {
  if (A.size() != B.size()) return A.size() < B.size() ? -1 : 1;
  for (size_t i = A.size(); i-- > 0;)
    if (A[i] != B[i]) return A[i] < B[i] ? -1 : 1;
  return 0;
}

Mag AddMag(const Mag& A, const Mag& B) {
  const Mag& L = A.size() >= B.size() ? A : B;
  const Mag& S = A.size() >= B.size() ? B : A;
  Mag R(L.size() + 1);
  uint32_t Carry = 0;
  for (size_t i = 0; i < L.size(); ++i) {
    const uint32_t T = L[i] + (i < S.size() ? S[i] : 0) + Carry;  // < 2^32
    R[i] = T & LimbMask;
    Carry = T >> 31;
  }
  R[L.size()] = Carry;
  Trim(R);
  return R;
}

// A - B for A >= B.
Mag SubMag(const Mag& A, const Mag& B) {
  Mag R(A.size());
  int64_t Borrow = 0;
  for (size_t i = 0; i < A.size(); ++i) {
    int64_t T = int64_t(A[i]) - (i < B.size() ? B[i] : 0) - Borrow;
    Borrow = T < 0;
    if (T < 0) T += int64_t(1) << 31;
    R[i] = static_cast<uint32_t>(T);
  }
  Trim(R);
  return R;
}

// ---- natural numbers in 64-bit words (the working form) ---------------------------

using Nat = std::vector<uint64_t>;  // least significant first; empty is 0

void Trim(Nat& X) {
  while (!X.empty() && X.back() == 0) X.pop_back();
}

Nat ToNat(const Mag& M) {
  Nat X((31 * M.size() + 63) / 64 + 1, 0);
  for (size_t i = 0; i < M.size(); ++i) {
    const size_t Bit = 31 * i, W = Bit / 64, Off = Bit % 64;
    X[W] |= uint64_t(M[i]) << Off;
    if (Off > 33) X[W + 1] |= uint64_t(M[i]) >> (64 - Off);
  }
  Trim(X);
  return X;
}

Mag ToMag(const Nat& X) {
  const size_t N = std::max<size_t>(1, (64 * X.size() + 30) / 31);
  Mag M(N, 0);
  for (size_t i = 0; i < N; ++i) {
    const size_t Bit = 31 * i, W = Bit / 64, Off = Bit % 64;
    if (W >= X.size()) break;
    uint64_t V = X[W] >> Off;
    if (Off > 33 && W + 1 < X.size()) V |= X[W + 1] << (64 - Off);
    M[i] = static_cast<uint32_t>(V) & LimbMask;
  }
  Trim(M);
  return M;
}

int CmpNat(const Nat& A, const Nat& B) {
  if (A.size() != B.size()) return A.size() < B.size() ? -1 : 1;
  for (size_t i = A.size(); i-- > 0;)
    if (A[i] != B[i]) return A[i] < B[i] ? -1 : 1;
  return 0;
}

Nat AddNat(const Nat& A, const Nat& B) {
  const Nat& L = A.size() >= B.size() ? A : B;
  const Nat& S = A.size() >= B.size() ? B : A;
  Nat R(L.size() + 1);
  uint64_t Carry = 0;
  for (size_t i = 0; i < L.size(); ++i) {
    const u128 T = u128(L[i]) + (i < S.size() ? S[i] : 0) + Carry;
    R[i] = static_cast<uint64_t>(T);
    Carry = static_cast<uint64_t>(T >> 64);
  }
  R[L.size()] = Carry;
  Trim(R);
  return R;
}

// A - B for A >= B.
Nat SubNat(const Nat& A, const Nat& B) {
  Nat R(A.size());
  uint64_t Borrow = 0;
  for (size_t i = 0; i < A.size(); ++i) {
    const u128 T = u128(A[i]) - (i < B.size() ? B[i] : 0) - Borrow;
    R[i] = static_cast<uint64_t>(T);
    Borrow = (T >> 64) != 0;
  }
  Trim(R);
  return R;
}

Nat MulNat(const Nat& A, const Nat& B) {
  if (A.empty() || B.empty()) return Nat();
  Nat R(A.size() + B.size(), 0);
  for (size_t i = 0; i < A.size(); ++i) {
    uint64_t Carry = 0;
    const uint64_t Ai = A[i];
    for (size_t j = 0; j < B.size(); ++j) {
      const u128 T = u128(Ai) * B[j] + R[i + j] + Carry;
      R[i + j] = static_cast<uint64_t>(T);
      Carry = static_cast<uint64_t>(T >> 64);
    }
    R[i + B.size()] = Carry;
  }
  Trim(R);
  return R;
}

// A * A with every cross product computed once and doubled.
Nat SqrNat(const Nat& A) {
  const size_t N = A.size();
  if (N == 0) return Nat();
  Nat R(2 * N, 0);
  for (size_t i = 0; i < N; ++i) {
    uint64_t Carry = 0;
    for (size_t j = i + 1; j < N; ++j) {
      const u128 T = u128(A[i]) * A[j] + R[i + j] + Carry;
      R[i + j] = static_cast<uint64_t>(T);
      Carry = static_cast<uint64_t>(T >> 64);
    }
    R[i + N] = Carry;
  }
  uint64_t Top = 0;
  for (size_t i = 0; i < 2 * N; ++i) {  // double
    const uint64_t V = R[i];
    R[i] = (V << 1) | Top;
    Top = V >> 63;
  }
  uint64_t Carry = 0;
  for (size_t i = 0; i < N; ++i) {  // add the squares
    const u128 Sq = u128(A[i]) * A[i];
    u128 T = u128(R[2 * i]) + static_cast<uint64_t>(Sq) + Carry;
    R[2 * i] = static_cast<uint64_t>(T);
    T = u128(R[2 * i + 1]) + static_cast<uint64_t>(Sq >> 64) + static_cast<uint64_t>(T >> 64);
    R[2 * i + 1] = static_cast<uint64_t>(T);
    Carry = static_cast<uint64_t>(T >> 64);
  }
  Trim(R);
  return R;
}

// Q := A div B, R := A mod B (Knuth's algorithm D); B must not be 0. Either
// output pointer may be null.
void DivModNat(const Nat& A, const Nat& B, Nat* Q, Nat* R) {
  const size_t N = B.size(), M = A.size();
  if (CmpNat(A, B) < 0) {
    if (R) *R = A;
    if (Q) Q->clear();
    return;
  }
  if (N == 1) {
    const uint64_t D = B[0];
    Nat Qv(M);
    uint64_t Rem = 0;
    for (size_t i = M; i-- > 0;) {
      const u128 Cur = (u128(Rem) << 64) | A[i];
      Qv[i] = static_cast<uint64_t>(Cur / D);
      Rem = static_cast<uint64_t>(Cur % D);
    }
    Trim(Qv);
    if (Q) *Q = std::move(Qv);
    if (R) *R = Rem ? Nat{Rem} : Nat();
    return;
  }
  const int S = __builtin_clzll(B[N - 1]);
  Nat Vn(N), Un(M + 1);
  for (size_t i = N - 1; i > 0; --i) Vn[i] = (B[i] << S) | (S ? B[i - 1] >> (64 - S) : 0);
  Vn[0] = B[0] << S;
  Un[M] = S ? A[M - 1] >> (64 - S) : 0;
  for (size_t i = M - 1; i > 0; --i) Un[i] = (A[i] << S) | (S ? A[i - 1] >> (64 - S) : 0);
  Un[0] = A[0] << S;
  Nat Qv(M - N + 1);
  for (size_t j = M - N + 1; j-- > 0;) {
    const u128 Num = (u128(Un[j + N]) << 64) | Un[j + N - 1];
    u128 QHat = Num / Vn[N - 1];
    u128 RHat = Num - QHat * Vn[N - 1];
    while ((QHat >> 64) != 0 || QHat * Vn[N - 2] > ((RHat << 64) | Un[j + N - 2])) {
      --QHat;
      RHat += Vn[N - 1];
      if ((RHat >> 64) != 0) break;
    }
    const uint64_t Qd = static_cast<uint64_t>(QHat);
    uint64_t Carry = 0, Borrow = 0;
    for (size_t i = 0; i < N; ++i) {
      const u128 P = u128(Qd) * Vn[i] + Carry;
      Carry = static_cast<uint64_t>(P >> 64);
      const u128 T = u128(Un[i + j]) - static_cast<uint64_t>(P) - Borrow;
      Un[i + j] = static_cast<uint64_t>(T);
      Borrow = (T >> 64) != 0;
    }
    const u128 T = u128(Un[j + N]) - Carry - Borrow;
    Un[j + N] = static_cast<uint64_t>(T);
    if ((T >> 64) != 0) {  // subtracted once too often: add back
      Qv[j] = Qd - 1;
      uint64_t C = 0;
      for (size_t i = 0; i < N; ++i) {
        const u128 Sum = u128(Un[i + j]) + Vn[i] + C;
        Un[i + j] = static_cast<uint64_t>(Sum);
        C = static_cast<uint64_t>(Sum >> 64);
      }
      Un[j + N] += C;
    } else {
      Qv[j] = Qd;
    }
  }
  Trim(Qv);
  if (Q) *Q = std::move(Qv);
  if (R) {
    Nat Rv(N);
    for (size_t i = 0; i < N; ++i) Rv[i] = (Un[i] >> S) | (S ? Un[i + 1] << (64 - S) : 0);
    Trim(Rv);
    *R = std::move(Rv);
  }
}

Nat ModNat(const Nat& A, const Nat& B) {
  Nat R;
  DivModNat(A, B, nullptr, &R);
  return R;
}

bool IsOne(const Nat& X) { return X.size() == 1 && X[0] == 1; }

// ---- Montgomery arithmetic (odd modulus, radix 2^(64 n)) ---------------------------

#if defined(__x86_64__)
bool ProcessorHasWideMultiply() {
  unsigned A = 0, B = 0, C = 0, D = 0;
  if (!__get_cpuid_count(7, 0, &A, &B, &C, &D)) return false;
  return (B & (1u << 8)) && (B & (1u << 19));  // BMI2 (mulx) and ADX (adcx, adox)
}
#else
bool ProcessorHasWideMultiply() { return false; }
#endif

std::atomic<bool> WideMultiplyAllowed{true};

bool UseWideMultiply() {
  static const bool Present = ProcessorHasWideMultiply();
  return Present && WideMultiplyAllowed.load(std::memory_order_relaxed);
}

#if defined(__x86_64__)
// t[0 .. n + 1] += a * b[0 .. n - 1], n >= 1; answers the carry out of
// t[n + 1] (0 to 2), for the caller to carry on. mulx leaves the flags alone, so the low halves run on the
// carry flag (adcx) and the high halves on the overflow flag (adox), two
// carry chains in one pass; the loops count with lea and jrcxz, which keep
// both flags. Four words a round, then one at a time.
uint64_t AddRowWide(uint64_t* t, const uint64_t* b, uint64_t a, size_t n) {
  size_t Rounds = n / 4, Rest = n % 4;
  uint64_t Carry;
  __asm__ volatile(
      "xorl %%r10d, %%r10d\n\t"  // the previous high half; clears CF and OF
      "1:\n\t"
      "jrcxz 2f\n\t"
      "mulxq (%[b]), %%rax, %%r11\n\t"
      "movq (%[t]), %%r9\n\t"
      "adcxq %%rax, %%r9\n\t"
      "adoxq %%r10, %%r9\n\t"
      "movq %%r9, (%[t])\n\t"
      "mulxq 8(%[b]), %%rax, %%r10\n\t"
      "movq 8(%[t]), %%r9\n\t"
      "adcxq %%rax, %%r9\n\t"
      "adoxq %%r11, %%r9\n\t"
      "movq %%r9, 8(%[t])\n\t"
      "mulxq 16(%[b]), %%rax, %%r11\n\t"
      "movq 16(%[t]), %%r9\n\t"
      "adcxq %%rax, %%r9\n\t"
      "adoxq %%r10, %%r9\n\t"
      "movq %%r9, 16(%[t])\n\t"
      "mulxq 24(%[b]), %%rax, %%r10\n\t"
      "movq 24(%[t]), %%r9\n\t"
      "adcxq %%rax, %%r9\n\t"
      "adoxq %%r11, %%r9\n\t"
      "movq %%r9, 24(%[t])\n\t"
      "leaq 32(%[b]), %[b]\n\t"
      "leaq 32(%[t]), %[t]\n\t"
      "leaq -1(%%rcx), %%rcx\n\t"
      "jmp 1b\n"
      "2:\n\t"
      "movq %[rest], %%rcx\n"
      "3:\n\t"
      "jrcxz 4f\n\t"
      "mulxq (%[b]), %%rax, %%r11\n\t"
      "movq (%[t]), %%r9\n\t"
      "adcxq %%rax, %%r9\n\t"
      "adoxq %%r10, %%r9\n\t"
      "movq %%r9, (%[t])\n\t"
      "movq %%r11, %%r10\n\t"
      "leaq 8(%[b]), %[b]\n\t"
      "leaq 8(%[t]), %[t]\n\t"
      "leaq -1(%%rcx), %%rcx\n\t"
      "jmp 3b\n"
      "4:\n\t"  // t[n] += last high half + both carries, t[n + 1] += what is left
      "movl $0, %%eax\n\t"
      "movq (%[t]), %%r9\n\t"
      "adcxq %%rax, %%r9\n\t"
      "adoxq %%r10, %%r9\n\t"
      "movq %%r9, (%[t])\n\t"
      "movq 8(%[t]), %%r9\n\t"
      "adcxq %%rax, %%r9\n\t"
      "adoxq %%rax, %%r9\n\t"
      "movq %%r9, 8(%[t])\n\t"
      "setc %%al\n\t"
      "seto %%r11b\n\t"
      "movzbl %%r11b, %%r11d\n\t"
      "addq %%r11, %%rax"
      : [t] "+r"(t), [b] "+r"(b), "+c"(Rounds), [rest] "+r"(Rest), "=&a"(Carry)
      : "d"(a)
      : "r9", "r10", "r11", "cc", "memory");
  return Carry;
}
#endif

class Montgomery {
 public:
  explicit Montgomery(const Nat& Modulus) : M(Modulus), N(Modulus.size()), T(N + 2), T2(2 * N + 1) {
    // -M^-1 mod 2^64 by Newton's iteration (each step doubles the good bits).
    uint64_t Inv = M[0];
    for (int i = 0; i < 6; ++i) Inv *= 2 - M[0] * Inv;
    MInv = ~Inv + 1;
    Nat R2(2 * N + 1, 0);
    R2[2 * N] = 1;  // 2^(128 n)
    RR = ModNat(R2, M);
    RR.resize(N, 0);
  }

  // Into Montgomery form: X * 2^(64 n) mod M; X < M.
  Nat To(const Nat& X) const {
    Nat A(X);
    A.resize(N, 0);
    Nat Out(N);
    Mul(Out.data(), A.data(), RR.data());
    return Out;
  }

  // Out := A * B / 2^(64 n) mod M; all N words, A, B < M; Out may be A or B.
  // Product scanning: column by column, the products of A and B and those of
  // the reduction multiples (each multiple made when its column is reached)
  // are summed in three words that stay in registers; the low half of the
  // columns comes out 0, the high half is the result (below 2M).
  void Mul(uint64_t* Out, const uint64_t* A, const uint64_t* B) const {
    if (Wide) return MulWide(Out, A, B);
    uint64_t* Mm = T2.data();  // the reduction multiple of each low column
    uint64_t* t = T.data();
    TAcc C;
    for (size_t k = 0; k < 2 * N - 1; ++k) {
      const size_t Lo = k < N ? 0 : k - N + 1, Hi = k < N ? k : N - 1;
      for (size_t i = Lo; i <= Hi; ++i) C.MulAdd(A[i], B[k - i]);
      Reduce(C, k, Lo, Mm, t);
    }
    t[N - 1] = C.W0;
    t[N] = C.W1;
    Finish(Out, t);
  }

  // Out := A * A / 2^(64 n) mod M, scanned as Mul does; each column's cross
  // products are summed once and doubled. Out may be A.
  void Sqr(uint64_t* Out, const uint64_t* A) const {
    if (Wide) return SqrWide(Out, A);
    uint64_t* Mm = T2.data();
    uint64_t* t = T.data();
    TAcc C;
    for (size_t k = 0; k < 2 * N - 1; ++k) {
      const size_t Lo = k < N ? 0 : k - N + 1, Hi = k < N ? k : N - 1;
      TAcc Cross;
      for (size_t i = Lo, j = Hi; i < j; ++i, --j) Cross.MulAdd(A[i], A[j]);
      C.AddDoubled(Cross);
      if (k % 2 == 0) C.MulAdd(A[k / 2], A[k / 2]);
      Reduce(C, k, Lo, Mm, t);
    }
    t[N - 1] = C.W0;
    t[N] = C.W1;
    Finish(Out, t);
  }

  // Out := X / 2^(64 n) mod M (leaves Montgomery form): the reduction alone,
  // without the product with 1 that Mul would make. X < M.
  Nat From(const uint64_t* X) const {
    uint64_t* W = T2.data();
    std::copy(X, X + N, W);
    std::fill(W + N, W + 2 * N + 1, 0);
    for (size_t i = 0; i < N; ++i) {
      const uint64_t Mm = W[i] * MInv;
      uint64_t Cr = 0;
      for (size_t j = 0; j < N; ++j) {
        const u128 S = u128(Mm) * M[j] + W[i + j] + Cr;
        W[i + j] = static_cast<uint64_t>(S);
        Cr = static_cast<uint64_t>(S >> 64);
      }
      for (size_t k = i + N; Cr != 0; ++k) {  // the carry runs into the zero words above
        const u128 S = u128(W[k]) + Cr;
        W[k] = static_cast<uint64_t>(S);
        Cr = static_cast<uint64_t>(S >> 64);
      }
    }
    Nat Out(N);
    Finish(Out.data(), W + N);
    Trim(Out);
    return Out;
  }

  size_t Size() const { return N; }
  const Nat& Modulus() const { return M; }
  bool IsWide() const { return Wide; }


 private:
  // A sum of products in three words, W0 the lowest.
  struct TAcc {
    uint64_t W0 = 0, W1 = 0, W2 = 0;
    void MulAdd(uint64_t X, uint64_t Y) {
#if defined(__x86_64__)
      // One multiplication and a three-word add: compilers do not keep the
      // 128-bit form of this in registers.
      uint64_t Low = X, High;
      __asm__("mulq %[y]\n\taddq %[lo], %[w0]\n\tadcq %[hi], %[w1]\n\tadcq $0, %[w2]"
              : [w0] "+r"(W0), [w1] "+r"(W1), [w2] "+r"(W2), [lo] "+a"(Low), [hi] "=d"(High)
              : [y] "rm"(Y)
              : "cc");
#else
      const u128 P = u128(X) * Y;
      const u128 S = u128(W0) + static_cast<uint64_t>(P);
      W0 = static_cast<uint64_t>(S);
      const u128 S1 = u128(W1) + static_cast<uint64_t>(P >> 64) + static_cast<uint64_t>(S >> 64);
      W1 = static_cast<uint64_t>(S1);
      W2 += static_cast<uint64_t>(S1 >> 64);
#endif
    }
    void AddDoubled(const TAcc& X) {
      const uint64_t D0 = X.W0 << 1, D1 = (X.W1 << 1) | (X.W0 >> 63), D2 = (X.W2 << 1) | (X.W1 >> 63);
      const u128 S = u128(W0) + D0;
      W0 = static_cast<uint64_t>(S);
      const u128 S1 = u128(W1) + D1 + static_cast<uint64_t>(S >> 64);
      W1 = static_cast<uint64_t>(S1);
      W2 += D2 + static_cast<uint64_t>(S1 >> 64);
    }
  };

  // Ends column k: adds the reduction multiples' products; in a low column
  // makes that column's multiple (the column's low word becomes 0), in a high
  // one writes the word out; then moves to the next column.
  void Reduce(TAcc& C, size_t k, size_t Lo, uint64_t* Mm, uint64_t* t) const {
    const size_t Top = k < N ? k : N;  // multiples 0 .. Top - 1 are known
    for (size_t i = Lo; i < Top; ++i) C.MulAdd(Mm[i], M[k - i]);
    if (k < N) {
      Mm[k] = C.W0 * MInv;
      C.MulAdd(Mm[k], M[0]);
    } else {
      t[k - N] = C.W0;
    }
    C.W0 = C.W1;
    C.W1 = C.W2;
    C.W2 = 0;
  }

  // Mul on the processor's wide multiply (operand scanning): for each word
  // of A, t += A[i] * B, then t += m * M with m making word i of t 0; t
  // moves up a word each round instead of shifting, so the result (below
  // 2M) ends in words N .. 2N.
  void MulWide(uint64_t* Out, const uint64_t* A, const uint64_t* B) const {
#if defined(__x86_64__)
    uint64_t* t = T2.data();
    std::fill(t, t + 2 * N + 1, 0);
    for (size_t i = 0; i < N; ++i) {
      AddRowWide(t + i, B, A[i], N);
      AddRowWide(t + i, M.data(), t[i] * MInv, N);
    }
    Finish(Out, t + N);
#else
    (void)Out, (void)A, (void)B;
#endif
  }

  // Sqr on the processor's wide multiply: the square first (the products
  // A[i] A[j], i < j, once in rows, doubled, the squares A[i]^2 added), then
  // its reduction row by row, each row's carry run up the words above.
  void SqrWide(uint64_t* Out, const uint64_t* A) const {
#if defined(__x86_64__)
    uint64_t* t = T2.data();
    std::fill(t, t + 2 * N + 1, 0);
    for (size_t i = 0; i + 1 < N; ++i) AddRowWide(t + 2 * i + 1, A + i + 1, A[i], N - 1 - i);
    uint64_t Shifted = 0, Carry = 0;
    for (size_t i = 0; i < N; ++i) {
      const u128 Sq = u128(A[i]) * A[i];
      const uint64_t Lo = (t[2 * i] << 1) | Shifted, Hi = (t[2 * i + 1] << 1) | (t[2 * i] >> 63);
      Shifted = t[2 * i + 1] >> 63;
      u128 S = u128(Lo) + static_cast<uint64_t>(Sq) + Carry;
      t[2 * i] = static_cast<uint64_t>(S);
      S = u128(Hi) + static_cast<uint64_t>(Sq >> 64) + static_cast<uint64_t>(S >> 64);
      t[2 * i + 1] = static_cast<uint64_t>(S);
      Carry = static_cast<uint64_t>(S >> 64);
    }
    for (size_t i = 0; i < N; ++i) {
      uint64_t C = AddRowWide(t + i, M.data(), t[i] * MInv, N);
      for (size_t k = i + N + 2; C != 0 && k <= 2 * N; ++k) {
        const u128 S = u128(t[k]) + C;
        t[k] = static_cast<uint64_t>(S);
        C = static_cast<uint64_t>(S >> 64);
      }
    }
    Finish(Out, t + N);
#else
    (void)Out, (void)A;
#endif
  }

  // Out := t mod M for t < 2M held in N + 1 words.
  void Finish(uint64_t* Out, const uint64_t* t) const {
    bool Ge = t[N] != 0;
    if (!Ge) {
      Ge = true;
      for (size_t i = N; i-- > 0;) {
        if (t[i] != M[i]) {
          Ge = t[i] > M[i];
          break;
        }
      }
    }
    if (Ge) {
      uint64_t Borrow = 0;
      for (size_t i = 0; i < N; ++i) {
        const u128 D = u128(t[i]) - M[i] - Borrow;
        Out[i] = static_cast<uint64_t>(D);
        Borrow = (D >> 64) != 0;
      }
    } else {
      std::memcpy(Out, t, N * sizeof(uint64_t));
    }
  }

  Nat M;
  size_t N;
  bool Wide = UseWideMultiply();
  uint64_t MInv = 0;
  Nat RR;
  mutable Nat T;
  mutable Nat T2;
};

size_t BitLength(const Nat& X) { return X.empty() ? 0 : 64 * X.size() - __builtin_clzll(X.back()); }

bool TestBit(const Nat& X, size_t I) { return I / 64 < X.size() && ((X[I / 64] >> (I % 64)) & 1); }

// The Montgomery constants of M (its inverse word and 2^(128 n) mod M, a long
// division), kept for the thread's last modulus: signature checks with one
// key reuse them.
const Montgomery& MontgomeryOf(const Nat& M) {
  thread_local std::unique_ptr<Montgomery> Last;
  if (!Last || Last->Modulus() != M || Last->IsWide() != UseWideMultiply()) Last = std::make_unique<Montgomery>(M);
  return *Last;
}

// Base^E mod M for odd M > 1, Base < M; fixed 5-bit windows, left to right.
Nat ModExpOdd(const Nat& Base, const Nat& E, const Nat& M) {
  const Montgomery& Mont = MontgomeryOf(M);
  const size_t N = Mont.Size();
  const size_t Bits = BitLength(E);
  // Window width by exponent length, as usual for sliding/fixed windows.
  const size_t WindowBits = Bits > 671 ? 6 : Bits > 239 ? 5 : Bits > 79 ? 4 : Bits > 23 ? 3 : 1;
  // Table[W] = Base^W in Montgomery form; Table[0] is never used (the first
  // window that is not 0 starts the product, and E is not 0).
  std::vector<Nat> Table(size_t(1) << WindowBits);
  Table[1] = Mont.To(Base);
  for (size_t i = 2; i < Table.size(); ++i) {
    Table[i].resize(N);
    Mont.Mul(Table[i].data(), Table[i - 1].data(), Table[1].data());
  }
  Nat Acc;
  size_t Pos = (Bits + WindowBits - 1) / WindowBits * WindowBits;
  bool Started = false;
  while (Pos > 0) {
    Pos -= WindowBits;
    size_t W = 0;
    for (size_t b = WindowBits; b-- > 0;) W = (W << 1) | (TestBit(E, Pos + b) ? 1 : 0);
    if (Started)
      for (size_t s = 0; s < WindowBits; ++s) Mont.Sqr(Acc.data(), Acc.data());
    if (W != 0) {
      if (Started)
        Mont.Mul(Acc.data(), Acc.data(), Table[W].data());
      else
        Acc = Table[W];
      Started = true;
    }
  }
  return Mont.From(Acc.data());
}

// Base^E mod M for any M > 1, Base < M, by plain square-and-multiply.
Nat ModExpPlain(const Nat& Base, const Nat& E, const Nat& M) {
  Nat Acc{1};
  const size_t Bits = BitLength(E);
  for (size_t i = Bits; i-- > 0;) {
    Acc = ModNat(SqrNat(Acc), M);
    if (TestBit(E, i)) Acc = ModNat(MulNat(Acc, Base), M);
  }
  return Acc;
}

[[noreturn]] void DivByZero() { throw platform::EDivByZero("Division by zero"); }

bool IsNegative(const TFGInt& A, const Mag& M) { return A.Sign == 0 && !IsZero(M); }

// Euclidean remainder of A by the magnitude Mod (not 0): in [0, Mod).
Nat EuclidMod(const TFGInt& A, const Nat& Mod) {
  const Mag Am = GetMag(A);
  Nat R = ModNat(ToNat(Am), Mod);
  if (IsNegative(A, Am) && !R.empty()) R = SubNat(Mod, R);
  return R;
}

void SetNat(TFGInt& A, const Nat& X, uint8_t Sign) { SetMag(A, ToMag(X), Sign); }

}  // namespace

// ---- conversions --------------------------------------------------------------------------

void FGIntFromBitText(const std::string& S, TFGInt& A) {
  const size_t Len = S.size();
  Mag M(std::max<size_t>(1, (Len + 30) / 31), 0);
  for (size_t i = 0; i < Len; ++i) {  // i counts from the least significant bit
    if (S[Len - 1 - i] == '1') M[i / 31] |= 1u << (i % 31);
  }
  SetMag(A, std::move(M), 1);
}

void FGIntToBitText(const TFGInt& A, std::string& S) {
  const Mag M = GetMag(A);
  std::string T;
  T.reserve(31 * M.size());
  for (size_t i = M.size(); i-- > 0;)
    for (int b = 30; b >= 0; --b) T.push_back((M[i] >> b) & 1 ? '1' : '0');
  const size_t First = T.find('1');
  S = First == std::string::npos ? std::string("0") : T.substr(First);
}

void FGIntFromBytes(const std::string& S, TFGInt& A) {
  Nat X((S.size() + 7) / 8, 0);
  for (size_t i = 0; i < S.size(); ++i) {
    const size_t Bit = 8 * (S.size() - 1 - i);
    X[Bit / 64] |= uint64_t(static_cast<uint8_t>(S[i])) << (Bit % 64);
  }
  Trim(X);
  SetNat(A, X, 1);
}

void FGIntToBytes(const TFGInt& A, std::string& S) {
  const Nat X = ToNat(GetMag(A));
  const size_t Bytes = std::max<size_t>(1, (BitLength(X) + 7) / 8);
  std::string T(Bytes, '\0');
  for (size_t i = 0; i < Bytes && i / 8 < X.size(); ++i)
    T[Bytes - 1 - i] = static_cast<char>(X[i / 8] >> (8 * (i % 8)));
  S = std::move(T);
}

void FGIntFromDecimal(const std::string& S, TFGInt& A) {
  size_t P = 0;
  while (S.size() - P > 1 && S[P] != '-' && !(S[P] >= '0' && S[P] <= '9')) ++P;
  bool Negative = false;
  if (P < S.size() && S[P] == '-') {
    Negative = true;
    ++P;
  }
  while (P < S.size() && S[P] == '0') ++P;
  const std::string Digits = S.substr(std::min(P, S.size()));
  // Groups of four digits from the right form a base-10000 number.
  Nat X;
  const size_t Head = Digits.size() % 4 == 0 ? 4 : Digits.size() % 4;
  for (size_t Start = 0; Start < Digits.size(); Start = Start == 0 ? Head : Start + 4) {
    const std::string Group = Digits.substr(Start, Start == 0 ? Head : 4);
    uint64_t V = 0;
    for (char C : Group) {
      if (C < '0' || C > '9') throw platform::EConvertError("'" + Group + "' is not a valid integer value");
      V = V * 10 + static_cast<uint64_t>(C - '0');
    }
    uint64_t Carry = V;
    for (auto& W : X) {
      const u128 T = u128(W) * 10000 + Carry;
      W = static_cast<uint64_t>(T);
      Carry = static_cast<uint64_t>(T >> 64);
    }
    if (Carry) X.push_back(Carry);
  }
  Trim(X);
  SetNat(A, X, Negative && !X.empty() ? 0 : 1);
}

// ---- arithmetic -------------------------------------------------------------------------------

int32_t FGIntCompareAbs(const TFGInt& A, const TFGInt& B) {
  const int C = CmpMag(GetMag(A), GetMag(B));
  return C > 0 ? 0 : C < 0 ? 1 : 2;
}

void FGIntAdd(const TFGInt& A, const TFGInt& B, TFGInt& C) {
  const Mag Am = GetMag(A), Bm = GetMag(B);
  if (A.Sign == B.Sign) {
    SetMag(C, AddMag(Am, Bm), A.Sign);
    return;
  }
  const int Cmp = CmpMag(Am, Bm);
  if (Cmp > 0)
    SetMag(C, SubMag(Am, Bm), A.Sign);
  else if (Cmp < 0)
    SetMag(C, SubMag(Bm, Am), B.Sign);
  else
    SetMag(C, Mag{0}, A.Sign);
}

void FGIntChangeSign(TFGInt& A) { A.Sign = A.Sign == 1 ? 0 : 1; }

void FGIntSub(const TFGInt& A, const TFGInt& B, TFGInt& C) {
  TFGInt NegB;
  NegB.Sign = B.Sign == 1 ? 0 : 1;
  NegB.Limbs = B.Limbs;
  FGIntAdd(A, NegB, C);
}

void FGIntAbs(TFGInt& A) { A.Sign = 1; }

void FGIntCopy(const TFGInt& A, TFGInt& B) {
  if (&A == &B) return;
  B.Sign = A.Sign;
  B.Limbs = A.Limbs;
}

void FGIntFree(TFGInt& A) {
  std::vector<uint32_t>().swap(A.Limbs);
  A.Sign = 1;
}

void FGIntMulSmall(TFGInt& A, uint32_t N) {
  Mag M = GetMag(A);
  uint64_t Carry = 0;
  for (auto& L : M) {
    const uint64_t P = uint64_t(L) * N + Carry;
    L = static_cast<uint32_t>(P) & LimbMask;
    Carry = P >> 31;
  }
  while (Carry) {
    M.push_back(static_cast<uint32_t>(Carry) & LimbMask);
    Carry >>= 31;
  }
  SetMag(A, std::move(M), A.Sign);
}

void FGIntDivSmall(TFGInt& A, uint32_t N, uint32_t& Rem) {
  if (N == 0) DivByZero();
  Mag M = GetMag(A);
  uint64_t R = 0;
  for (size_t i = M.size(); i-- > 0;) {
    const uint64_t Cur = (R << 31) | M[i];
    M[i] = static_cast<uint32_t>(Cur / N);
    R = Cur % N;
  }
  Rem = static_cast<uint32_t>(R);
  SetMag(A, std::move(M), A.Sign);
}

void FGIntShiftLimbUp(TFGInt& A) {
  Mag M = GetMag(A);
  if (!IsZero(M)) M.insert(M.begin(), 0);
  SetMag(A, std::move(M), A.Sign);
}

void FGIntDropLowLimb(TFGInt& A) {
  Mag M = GetMag(A);
  if (M.size() == 1)
    M[0] = 0;
  else
    M.erase(M.begin());
  SetMag(A, std::move(M), A.Sign);
}

void FGIntSubMagnitude(TFGInt& A, const TFGInt& B) {
  const Mag Am = GetMag(A), Bm = GetMag(B);
  if (CmpMag(Am, Bm) >= 0)
    SetMag(A, SubMag(Am, Bm), A.Sign);
  else
    SetMag(A, SubMag(Bm, Am), A.Sign == 1 ? 0 : 1);
}

void FGIntMul(const TFGInt& A, const TFGInt& B, TFGInt& C) {
  const uint8_t Sign = A.Sign == B.Sign ? 1 : 0;
  SetNat(C, MulNat(ToNat(GetMag(A)), ToNat(GetMag(B))), Sign);
}

void FGIntSquare(const TFGInt& A, TFGInt& C) { SetNat(C, SqrNat(ToNat(GetMag(A))), 1); }

void FGIntDivMod(const TFGInt& A, const TFGInt& B, TFGInt& Q, TFGInt& R) {
  const Mag Am = GetMag(A), Bm = GetMag(B);
  if (IsZero(Bm)) DivByZero();
  const Nat Bn = ToNat(Bm);
  Nat Qn, Rn;
  DivModNat(ToNat(Am), Bn, &Qn, &Rn);
  uint8_t QSign = B.Sign;
  if (IsNegative(A, Am)) {
    if (!Rn.empty()) {
      Qn = AddNat(Qn, Nat{1});
      Rn = SubNat(Bn, Rn);
    }
    QSign = B.Sign == 1 ? 0 : 1;
  }
  TFGInt Qv, Rv;
  SetNat(Qv, Qn, QSign);
  SetNat(Rv, Rn, 1);
  Q = std::move(Qv);
  R = std::move(Rv);
}

void FGIntMod(const TFGInt& A, const TFGInt& B, TFGInt& R) {
  const Mag Bm = GetMag(B);
  if (IsZero(Bm)) DivByZero();
  SetNat(R, EuclidMod(A, ToNat(Bm)), 1);
}

void FGIntAddMod(const TFGInt& A, const TFGInt& B, const TFGInt& M, TFGInt& R) {
  TFGInt Sum;
  FGIntAdd(A, B, Sum);
  FGIntMod(Sum, M, R);
}

void FGIntMulMod(const TFGInt& A, const TFGInt& B, const TFGInt& M, TFGInt& R) {
  TFGInt Product;
  FGIntMul(A, B, Product);
  FGIntMod(Product, M, R);
}

void FGIntLowBits(const TFGInt& A, TFGInt& B, int32_t K, uint32_t Mask) {
  Mag M = GetMag(A);
  if (K <= 0) {
    M = Mag{0};
  } else if (M.size() >= static_cast<size_t>(K)) {
    M.resize(static_cast<size_t>(K));
    M[static_cast<size_t>(K) - 1] &= Mask;
  }
  SetMag(B, std::move(M), 1);
}

void FGIntMulLow(const TFGInt& A, const TFGInt& B, TFGInt& C, uint32_t Mask, int32_t K) {
  TFGInt Product;
  FGIntMul(A, B, Product);
  FGIntLowBits(Product, C, K, Mask);
}

void FGIntMontgomeryReduce(const TFGInt& T, const TFGInt& M, const TFGInt& MInv, uint32_t Mask, int32_t K,
                           TFGInt& R) {
  TFGInt Low, Mm, U;
  FGIntLowBits(T, Low, K, Mask);
  FGIntMulLow(Low, MInv, Mm, Mask, K);
  FGIntMul(Mm, M, U);
  FGIntAdd(U, T, U);
  Mag Um = GetMag(U);
  const size_t Drop = std::min(Um.size(), static_cast<size_t>(std::max(K - 1, 0)));
  Um.erase(Um.begin(), Um.begin() + static_cast<std::ptrdiff_t>(Drop));
  Trim(Um);
  SetMag(U, std::move(Um), 1);
  if (Mask > 0x3FFFFFFF) {
    FGIntDropLowLimb(U);
  } else {
    uint32_t Rem;
    FGIntDivSmall(U, Mask + 1, Rem);
  }
  if (FGIntCompareAbs(U, M) != 1) FGIntSubMagnitude(U, M);
  U.Sign = 1;
  R = std::move(U);
}

void FGIntModExp(const TFGInt& Base, const TFGInt& Exp, const TFGInt& M, TFGInt& R) {
  const Mag Mm = GetMag(M);
  if (IsZero(Mm)) DivByZero();
  const Nat Mn = ToNat(Mm);
  const Nat E = ToNat(GetMag(Exp));
  Nat Result;
  if (IsOne(Mn)) {
    Result.clear();
  } else if (E.empty()) {
    Result = Nat{1};
  } else {
    const Nat B = EuclidMod(Base, Mn);
    if (B.empty())
      Result.clear();
    else if (Mn[0] & 1)
      Result = ModExpOdd(B, E, Mn);
    else
      Result = ModExpPlain(B, E, Mn);
  }
  SetNat(R, Result, 1);
}

bool FGIntUseProcessor(bool Allow) {
  WideMultiplyAllowed.store(Allow);
  return UseWideMultiply();
}

void FGIntGCD(const TFGInt& A, const TFGInt& B, TFGInt& G) {
  Nat X = ToNat(GetMag(A)), Y = ToNat(GetMag(B));
  if (CmpNat(X, Y) < 0) std::swap(X, Y);
  while (!Y.empty()) {
    Nat Rem = ModNat(X, Y);
    X = std::move(Y);
    Y = std::move(Rem);
  }
  SetNat(G, X, 1);
}

bool FGIntModInverse(const TFGInt& A, const TFGInt& M, TFGInt& Inv) {
  const Mag Mm = GetMag(M);
  if (IsZero(Mm)) DivByZero();
  const Nat Mn = ToNat(Mm);
  if (IsOne(Mn)) {
    SetNat(Inv, Nat(), 1);
    return true;
  }
  // Extended Euclid on (M, A mod M) keeping the coefficient of A. Its signs
  // alternate, so magnitudes and the parity of the step are enough.
  Nat R0 = Mn, R1 = EuclidMod(A, Mn);
  Nat T0, T1{1};
  bool T0Negative = false, T1Negative = false;
  while (!R1.empty()) {
    Nat Q, Rem;
    DivModNat(R0, R1, &Q, &Rem);
    R0 = std::move(R1);
    R1 = std::move(Rem);
    Nat T2 = AddNat(T0, MulNat(Q, T1));
    T0 = std::move(T1);
    T1 = std::move(T2);
    T0Negative = T1Negative;
    T1Negative = !T1Negative;
  }
  if (!IsOne(R0)) return false;
  T0 = ModNat(T0, Mn);
  if (T0Negative && !T0.empty()) T0 = SubNat(Mn, T0);
  SetNat(Inv, T0, 1);
  return true;
}

}  // namespace qz
