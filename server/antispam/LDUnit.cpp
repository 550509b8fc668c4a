#include "server/antispam/LDUnit.h"

#include <algorithm>
#include <limits>
#include <new>
#include <stdexcept>

namespace qz {

std::atomic<bool> LDMatrixAllocationFails{false};

int32_t TLDObject::Minimum3(int32_t X, int32_t Y, int32_t Z) { return std::min(X, std::min(Y, Z)); }

int32_t TLDObject::MatrixCell(const std::vector<int32_t>& Matrix, size_t Width, size_t I, size_t J) {
  return Matrix[I + J * Width];
}

void TLDObject::MatrixCell(std::vector<int32_t>& Matrix, size_t Width, size_t I, size_t J, int32_t Value) {
  Matrix[I + J * Width] = Value;
}

int32_t TLDObject::Distance(const std::string& A, const std::string& B) {
  const size_t N = A.size(), M = B.size();
  constexpr size_t IntMax = static_cast<size_t>(std::numeric_limits<int32_t>::max());
  const int32_t Longer = static_cast<int32_t>(std::min(std::max(N, M), IntMax));
  if (N == 0 || M == 0) return Longer;
  try {
    const size_t Width = N + 1;
    if (N >= IntMax || M >= IntMax || Width > std::numeric_limits<size_t>::max() / (M + 1) ||
        LDMatrixAllocationFails.load())
      throw std::bad_alloc();
    std::vector<int32_t> Matrix(Width * (M + 1));
    for (size_t I = 0; I <= N; ++I) MatrixCell(Matrix, Width, I, 0, static_cast<int32_t>(I));
    for (size_t J = 0; J <= M; ++J) MatrixCell(Matrix, Width, 0, J, static_cast<int32_t>(J));
    for (size_t I = 1; I <= N; ++I)
      for (size_t J = 1; J <= M; ++J) {
        const int32_t Cost = A[I - 1] == B[J - 1] ? 0 : 1;
        MatrixCell(Matrix, Width, I, J,
                   Minimum3(MatrixCell(Matrix, Width, I - 1, J) + 1, MatrixCell(Matrix, Width, I, J - 1) + 1,
                            MatrixCell(Matrix, Width, I - 1, J - 1) + Cost));
      }
    return MatrixCell(Matrix, Width, N, M);
  } catch (...) {
    return Longer;
  }
}

int32_t LevenshteinDistance(const std::string& A, const std::string& B) {
  TLDObject LD;
  return LD.Distance(A, B);
}

}  // namespace qz
