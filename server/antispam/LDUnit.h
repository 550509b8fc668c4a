// Edit distance (Levenshtein) between two byte strings, used to compare the
// plain-text and HTML versions of a message. TLDObject has no state: each
// call fills a (Length(A) + 1) x (Length(B) + 1) matrix of Integers, cell
// (I, J) at index I + J * (Length(A) + 1), made for the call and freed
// before it returns. Lengths are the strings' own: a NUL is a byte like any
// other, and bytes compare exactly (letter case counts). Time and memory
// grow with the product of the lengths; callers pass short texts.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace qz {

class TLDObject {
 public:
  // The least number of byte insertions, deletions and substitutions that
  // turn A into B. When the matrix cannot be made, the longer length (an
  // upper bound of the distance, never 0 for texts that differ).
  int32_t Distance(const std::string& A, const std::string& B);

 private:
  // The smallest of the three.
  static int32_t Minimum3(int32_t X, int32_t Y, int32_t Z);
  // Cell (I, J) of Matrix, whose rows hold Width = Length(A) + 1 cells.
  static int32_t MatrixCell(const std::vector<int32_t>& Matrix, size_t Width, size_t I, size_t J);
  static void MatrixCell(std::vector<int32_t>& Matrix, size_t Width, size_t I, size_t J, int32_t Value);
};

// TLDObject().Distance(A, B).
int32_t LevenshteinDistance(const std::string& A, const std::string& B);

// Test switch: while set, making the work matrix fails as when memory runs out.
extern std::atomic<bool> LDMatrixAllocationFails;

}  // namespace qz
