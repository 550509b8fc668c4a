#include "server/antispam/FGIntRSA.h"

#include <atomic>

namespace qz {

namespace {

std::atomic<uint64_t> OperationCount{0};

bool IsZero(const TFGInt& A) {
  for (size_t I = 1; I < A.Limbs.size(); ++I)
    if (A.Limbs[I] != 0) return false;
  return true;
}

void ModExpBytes(const std::string& Data, const TFGInt& Exp, const TFGInt& N, std::string& Result) {
  Result.clear();
  ++OperationCount;
  if (IsZero(N)) return;
  TFGInt M, R;
  FGIntFromBytes(Data, M);
  FGIntModExp(M, Exp, N, R);
  FGIntToBytes(R, Result);
}

}  // namespace

void RSAPrivateOp(const std::string& Data, const TFGInt& D, const TFGInt& N, std::string& Result) {
  ModExpBytes(Data, D, N, Result);
}

void RSAPublicOp(const std::string& Data, const TFGInt& E, const TFGInt& N, std::string& Result) {
  ModExpBytes(Data, E, N, Result);
}

uint64_t RSAOperationCount() { return OperationCount.load(); }

}  // namespace qz
