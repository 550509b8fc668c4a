// 2048-bit modular exponentiation (2048-bit base, exponent and odd modulus),
// and the public-key case (exponent 65537) that signature checks run:
// FGIntModExp against OpenSSL's BN_mod_exp.
#include <openssl/bn.h>

#include <random>
#include <string>

#include "base/FGInt.h"
#include "bench/BenchCompare.h"

namespace {

// Gives a big-endian number of exactly 8 * N bits: setting the top bit of the first byte rules out
// a shorter value. N must be at least 1, since S[0] is written.
std::string RandomBytes(std::mt19937& Rng, size_t N) {
  std::string S(N, '\0');
  for (auto& C : S) C = static_cast<char>(Rng());
  S[0] = static_cast<char>(S[0] | 0x80);
  return S;
}

// With a null third argument BN_bin2bn allocates the result, which then belongs to the caller.
BIGNUM* ToBN(const std::string& S) {
  return BN_bin2bn(reinterpret_cast<const unsigned char*>(S.data()), static_cast<int>(S.size()), nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  // The fixed seed gives the same operands in each run. They depend on the order of the draws too:
  // modulus, base, then exponent.
  std::mt19937 Rng(2048);
  std::string MBytes = RandomBytes(Rng, 256);
  // The last byte is the lowest one, so this makes the modulus odd.
  MBytes.back() = static_cast<char>(MBytes.back() | 1);
  const std::string BaseBytes = RandomBytes(Rng, 256), ExpBytes = RandomBytes(Rng, 256);
  // Static, as are the OpenSSL values below, because the captureless lambdas passed to RunPairs
  // use them.
  static qz::TFGInt Base, Exp, M, R, F4;
  qz::FGIntFromDecimal("65537", F4);
  qz::FGIntFromBytes(BaseBytes, Base);
  qz::FGIntFromBytes(ExpBytes, Exp);
  qz::FGIntFromBytes(MBytes, M);
  // The bytes 01 00 01 are 65536 + 1 = 65537. The length 3 is given because a plain C string would
  // end at the zero byte in the middle.
  static BIGNUM *BnBase = ToBN(BaseBytes), *BnExp = ToBN(ExpBytes), *BnM = ToBN(MBytes), *BnR = BN_new(),
                *BnF4 = ToBN(std::string("\x01\x00\x01", 3));
  static BN_CTX* Ctx = BN_CTX_new();
  // Both sides must agree before anything is timed.
  qz::FGIntModExp(Base, Exp, M, R);
  BN_mod_exp(BnR, BnBase, BnExp, BnM, Ctx);
  // BN_num_bytes counts no leading zero bytes, so Theirs is the shortest form of the result and
  // Ours must have that form too to compare equal.
  std::string Ours, Theirs(static_cast<size_t>(BN_num_bytes(BnR)), '\0');
  qz::FGIntToBytes(R, Ours);
  BN_bn2bin(BnR, reinterpret_cast<unsigned char*>(Theirs.data()));
  if (Ours != Theirs) {
    std::fprintf(stderr, "results differ\n");
    return 1;
  }
  return qz::bench::RunPairs(argc, argv,
                             {
                                 {"ModExp 2048-bit", "BN_mod_exp", 0, [] { qz::FGIntModExp(Base, Exp, M, R); },
                                  [] { BN_mod_exp(BnR, BnBase, BnExp, BnM, Ctx); }},
                                 {"ModExp 2048-bit, exponent 65537", "BN_mod_exp", 0,
                                  [] { qz::FGIntModExp(Base, F4, M, R); },
                                  [] { BN_mod_exp(BnR, BnBase, BnF4, BnM, Ctx); }},
                             });
}
